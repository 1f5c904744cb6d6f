#include "app/startup.hpp"

#include <memory>
#include <thread>

#include "config/build_settings.hpp"
#include "shell/boot_clock.hpp"
#include "shell/http_client.hpp"
#include "shell/paths.hpp"
#include "shell/update_policy.hpp"
#include "shell/url_opener.hpp"
#include "tray/build_tray.hpp"
#include "tray/menu_handler.hpp"
#include "tray/menu_model.hpp"
#include "tray/tray_image.hpp"
#include "update/install.hpp"
#include "update/release_check.hpp"
#include "update/update_cycle.hpp"
#include "zivuzi/app_data_dir.hpp"
#include "zivuzi/launch.hpp"

namespace zivuzi::app {
namespace {

// Logged once at start instead of any update check when the machine's policy manages updates.
constexpr std::string_view kManagedUpdatesMessage =
    "Updates are managed by the administrator; this installation does not check for updates";

// Starts the update cycle on a thread of its own; nobody waits for it. `requests` carries the
// tray's Check for Updates to it and makes its waits.
void start_update_cycle(const Startup& startup, const std::filesystem::path& data_dir,
                        const std::shared_ptr<update::CheckRequests>& requests) {
  update::UpdateCycleDeps deps;
  deps.data_dir = data_dir;
  deps.current_version = std::string(startup.context.version_text());
  shell::AppShell* shell = &startup.shell;
  deps.obtain_updater = [shell, &context = startup.context, settings = startup.updater_settings,
                         args = startup.args,
                         slot = startup.slot]() -> Result<std::function<update::CheckResult()>> {
    // Before the hand-off ends the program, the server is let go: the installer ends it.
    auto updater = update::obtain_updater(settings, context.package_details(),
                                          shell::executable_path(), args, [shell, slot] {
                                            slot->let_server_outlive_program();
                                            shell->cleanup_before_exit();
                                          });
    if (!updater) return std::unexpected(updater.error());
    return [updater = std::move(*updater)] {
      return update::check_for_update(updater, shell::make_http_client);
    };
  };
  deps.install = [](const update::UpdateDescription& found) {
    return update::download_and_install(
        found, [](std::size_t, std::optional<std::uint64_t>) {}, [] {},
        update::default_install_environment());
  };
  deps.restart = [shell] { shell->request_restart(); };
  deps.now = [] { return std::chrono::system_clock::now(); };
  deps.since_boot = [] { return shell::time_since_boot(); };
  deps.sleep = [requests](std::chrono::milliseconds duration) { return requests->sleep(duration); };
  deps.take_check_request = [requests] { return requests->take(); };
  deps.files = update::real_update_cycle_files();
  std::thread([deps = std::move(deps)] { update::run_update_cycle(deps); }).detach();
}

}  // namespace

Result<void> run_startup_hook(const Startup& startup) {
  const auto executable = shell::executable_path();
  const std::filesystem::path resource_dir =
      executable ? executable->parent_path() : std::filesystem::path();
  shell::RgbaImage image =
      tray::load_tray_image(resource_dir, startup.context.default_window_icon());
  const std::filesystem::path data_dir = server::app_data_dir(shell::user_data_root());

  shell::AppShell* shell = &startup.shell;
  // Lives as long as the menu handler and the update cycle that share it.
  auto check_requests = std::make_shared<update::CheckRequests>();
  tray::MenuActions actions{
      [](const std::string& url) { (void)shell::open_url(url); },
      [slot = startup.slot] { slot->take_and_terminate(); },
      [shell] { shell->cleanup_before_exit(); },
      [](int status) { shell::end_process(status); },
      [check_requests] { check_requests->request(); },
  };
  tray::MenuHandler handler(data_dir, std::string(build::kDashboardUrl), std::move(actions));
  auto status = tray::build_tray(startup.shell, std::move(image),
                                 [handler](std::string_view id) { handler(id); });
  if (!status) return std::unexpected(status.error());

  if (!executable) return std::unexpected(executable.error());
  server::LaunchSettings settings;
  settings.data_dir = data_dir;
  settings.executable = *executable;
  settings.set_status = [item = *status](server::ServerStatus value) {
    (void)item->set_text(std::string(
        value == server::ServerStatus::kRunning ? tray::kStatusRunning : tray::kStatusFailed));
  };
  // When the administrator manages updates (deploys new versions), the program neither asks the
  // feed nor installs anything: no update cycle runs at all, and Check for Updates finds no one
  // to ask.
  const bool updates_managed = shell::updates_managed_by_administrator();
  if (updates_managed) {
    settings.start_update_cycle = [] {};
  } else {
    settings.start_update_cycle = [&startup, data_dir, check_requests] {
      start_update_cycle(startup, data_dir, check_requests);
    };
  }
  server::LaunchResult launched = server::launch_server(settings, *startup.slot);
  if (updates_managed) {
    // After the launch, which makes the data directory on a first run.
    update::real_update_cycle_files().append(
        data_dir / update::kLogFileName,
        update::update_log_line(std::chrono::system_clock::now(), kManagedUpdatesMessage));
  }
  // Both run on their own for the rest of the process.
  if (launched.log_writer.joinable()) launched.log_writer.detach();
  if (launched.status_monitor.joinable()) launched.status_monitor.detach();
  return {};
}

}  // namespace zivuzi::app
