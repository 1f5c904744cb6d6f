#include "zivuzi/launch.hpp"

#include <cstdio>
#include <system_error>

#include "shell/paths.hpp"
#include "zivuzi/server_record.hpp"
#include "zivuzi/status_monitor.hpp"

namespace zivuzi::server {

void LaunchSettings::write_to_standard_error(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LaunchResult launch_server(const LaunchSettings& settings, ChildSlot& slot) {
  LaunchResult result;
  const std::filesystem::path& dir = settings.data_dir;
  if (!dir.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
  }
  const std::string config_path = shell::path_to_text(dir / std::filesystem::path(kConfigFileName));
  const std::string log_path = shell::path_to_text(dir / std::filesystem::path(kLogFileName));

  shell::SpawnCommand command;
  command.program = shell::locate_sidecar(settings.executable.parent_path(), kServerBaseName);

  // Never a second server beside one of ours that outlived its program: the two would share the
  // port, and our probe could be answered by the old one.
  const std::filesystem::path record_file = dir / std::filesystem::path(kServerRecordFileName);
  const LeftoverCheck check{
      record_file,          command.program,   dir / std::filesystem::path(kLogFileName),
      settings.end_if_same, settings.identify, settings.clock};
  if (auto cleared = end_leftover_server(check); !cleared) {
    settings.write_error(std::string(kLeftoverBlocksText) + cleared.error().message + "\n");
    if (settings.spawn_failed) {
      settings.spawn_failed(std::string(kLeftoverBlocksReason) + cleared.error().message);
    }
    settings.set_status(ServerStatus::kFailedToStart);
    return result;
  }

  command.env = {{"MODE", "web"},
                 {"PORT", std::to_string(settings.port)},
                 {"CONFIG_PATH", config_path},
                 {std::string(kShellMarkerVariable), "true"}};

  auto spawned = settings.spawn(command);
  if (!spawned) {
    settings.write_error(std::string(kSpawnFailedPrefix) + spawned.error().message + "\n");
    if (settings.spawn_failed) settings.spawn_failed(spawned.error().message);
    settings.set_status(ServerStatus::kFailedToStart);
    return result;
  }
  // Recorded only when it is the program we started (not, say, what a script server ran).
  if (auto server = settings.identify(spawned->child->pid());
      server && shell::same_executable_path(server->executable, command.program)) {
    (void)write_server_record(record_file, *server);
  }
  // The slot takes one record per run; a second launch's server is not left running unwatched.
  if (!slot.store(spawned->child)) (void)spawned->child->terminate();
  result.started = true;
  result.log_writer =
      start_output_log(log_path, std::move(spawned->events), settings.clock, settings.on_end);
  result.status_monitor =
      start_status_monitor({settings.port, settings.http_factory, settings.set_status,
                            settings.start_update_cycle, settings.sleep});
  return result;
}

}  // namespace zivuzi::server
