#include "zivuzi/launch.hpp"

#include <cstdio>
#include <system_error>

#include "config/data_files.hpp"
#include "shell/paths.hpp"
#include "zivuzi/server_record.hpp"

namespace zivuzi::server {

void LaunchSettings::write_to_standard_error(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string log_path_text(const std::filesystem::path& data_dir) {
  return shell::path_to_text(data_dir / std::filesystem::path(config::kLogFileName));
}

std::filesystem::path log_file(const LaunchSettings& settings) {
  const std::filesystem::path& dir =
      settings.log_dir.empty() ? settings.data_dir : settings.log_dir;
  return dir / std::filesystem::path(config::kLogFileName);
}

std::error_code make_data_dir(const std::filesystem::path& dir) {
  std::error_code error;
  if (dir.empty() || std::filesystem::is_directory(dir, error)) return {};
  std::filesystem::create_directories(dir, error);
  // The server keeps its configuration here, which may hold the printers' account details:
  // ours alone (on Windows the folder inherits the user's profile rights).
  if (!error) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  return error;
}

LaunchResult launch_server(const LaunchSettings& settings, ChildSlot& slot, EndSink on_end,
                           const std::function<void()>& before_spawn) {
  LaunchResult result;
  const std::filesystem::path& dir = settings.data_dir;
  if (const std::error_code error = make_data_dir(dir); error && settings.data_dir_failed) {
    settings.data_dir_failed(error.message());
  }
  const std::string config_path = shell::path_to_text(dir / std::filesystem::path(kConfigFileName));

  shell::SpawnCommand command;
  command.program = shell::locate_sidecar(settings.executable.parent_path(), kServerBaseName);

  // Never a second server beside one of ours that outlived its program: the two would share the
  // port, and our probe could be answered by the old one.
  const std::filesystem::path record_file = dir / std::filesystem::path(kServerRecordFileName);
  const LeftoverCheck check{record_file,          command.program,   log_file(settings),
                            settings.end_if_same, settings.identify, settings.clock};
  if (auto cleared = end_leftover_server(check); !cleared) {
    settings.write_error(std::string(kLeftoverBlocksText) + cleared.error().message + "\n");
    result.error = std::string(kLeftoverBlocksReason) + cleared.error().message;
    return result;
  }

  command.env = {{"MODE", "web"},
                 {"PORT", std::to_string(settings.port)},
                 {"CONFIG_PATH", config_path},
                 {std::string(kShellMarkerVariable), "true"}};

  if (before_spawn) before_spawn();
  auto spawned = settings.spawn(command);
  if (!spawned) {
    // Named, so that a missing or broken installation can be told from a failing server.
    result.error = shell::path_to_text(command.program) + ": " + spawned.error().message;
    settings.write_error(std::string(kSpawnFailedPrefix) + result.error + "\n");
    return result;
  }
  std::shared_ptr<shell::EventQueue> events = spawned->events;
  std::optional<shell::ProcessIdentity> recorded;
  bool stored = false;
  try {
    // Recorded only when it is the program we started (not, say, what a script server ran).
    // From here to its removal at this server's end, the record is this launch's: it is removed
    // only while it still names this server, so an old server's late end never removes a newer
    // one's.
    if (auto server = settings.identify(spawned->child->pid());
        server && shell::same_executable_path(server->executable, command.program) &&
        write_server_record(record_file, *server)) {
      recorded = *server;
    }
    auto logged = std::make_shared<EndLatch>();
    // A closed slot means the program is ending: the server just started must not outlive it.
    stored = slot.store(spawned->child, logged);
    if (!stored) {
      (void)spawned->child->terminate();
      (void)spawned->child->wait_until_gone(kGoneWait);
    }
    EndSink told = [on_end = std::move(on_end), logged, recorded,
                    record_file](const ServerEnd& end) {
      // The record is for finding a server that outlived its program; one that has ended is not
      // to be looked for, and its process ID may soon belong to someone else.
      if (recorded) (void)remove_server_record_of(record_file, *recorded);
      logged->set();
      if (on_end) on_end(end);
    };
    result.log_writer = start_output_log(shell::path_to_text(log_file(settings)), events,
                                         settings.clock, std::move(told));
  } catch (...) {
    // No thread for the writer, or no memory: nobody would take the server's output, and a
    // server whose output is not taken soon blocks. It is ended instead, its stream is taken here
    // to its end (which comes within moments of the kill), and the failure goes to the
    // supervisor.
    if (stored) {
      slot.force_current();
    } else if (spawned->child) {
      (void)spawned->child->terminate();
    }
    while (events->pop()) {
    }
    if (recorded) (void)remove_server_record_of(record_file, *recorded);
    if (stored) slot.drop_ended();
    throw;
  }
  result.started = true;
  return result;
}

}  // namespace zivuzi::server
