#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "app/server_view.hpp"
#include "app/supervision_wiring.hpp"
#include "common/format.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "config/data_files.hpp"
#include "config/installer_kind.hpp"
#include "shell/boot_clock.hpp"
#include "shell/console.hpp"
#include "shell/http_client.hpp"
#include "shell/notifier.hpp"
#include "shell/paths.hpp"
#include "shell/shared_log.hpp"
#include "shell/update_policy.hpp"
#include "shell/url_opener.hpp"
#include "tray/build_tray.hpp"
#include "tray/menu_handler.hpp"
#include "tray/menu_model.hpp"
#include "tray/tray_glance.hpp"
#include "tray/tray_image.hpp"
#include "tray/tray_tooltip.hpp"
#include "update/go_ahead.hpp"
#include "update/install.hpp"
#include "update/installation_id.hpp"
#include "update/release_check.hpp"
#include "update/rollout.hpp"
#include "update/update_cycle.hpp"
#include "update/update_notices.hpp"
#include "zivuzi/app_data_dir.hpp"
#include "zivuzi/launch.hpp"
#include "zivuzi/server_state.hpp"
#include "zivuzi/status_monitor.hpp"
#include "zivuzi/supervisor.hpp"

namespace zivuzi::app {
namespace {

// The kinds of notification: each replaces the last one of its kind still on screen. What the
// server does is one story, what the updates do another.
constexpr std::string_view kServerNoticeKind = "server";
constexpr std::string_view kUpdateNoticeKind = "update";

// Logged once at start instead of any update check when the machine's policy manages updates.
constexpr std::string_view kManagedUpdatesMessage =
    "Updates are managed by the administrator; this installation does not check for updates";

// When the data folder cannot keep the installation id: the run goes on with one of its own.
constexpr std::string_view kInstallationIdNotKeptMessage =
    "The installation id could not be kept ({}); this run uses a new one of its own";

// Starts the update cycle on a thread of its own; nobody waits for it. `requests` carries the
// tray's Check for Updates to it and makes its waits.
void start_update_cycle(const Startup& startup, const std::filesystem::path& data_dir,
                        const std::shared_ptr<update::CheckRequests>& requests,
                        const std::shared_ptr<update::GoAhead>& go_ahead,
                        const std::shared_ptr<update::UpdateNotices>& notices,
                        const std::shared_ptr<tray::TrayTooltip>& tooltip,
                        const std::shared_ptr<tray::TrayGlance>& glance) {
  shell::AppShell* shell = &startup.shell;
  // The notices live on the main thread; the cycle hands its outcomes over without waiting.
  shell->post([notices] { notices->cycle_started(); });
  update::UpdateCycleDeps deps;
  deps.data_dir = data_dir;
  deps.current_version = std::string(startup.context.version_text());
  deps.updated_by_package_manager = config::updated_by_package_manager(config::kInstallerKind);
  // What a busy feed asked for at the last check; written and read on the cycle's thread.
  auto feed_wait = std::make_shared<std::optional<std::chrono::seconds>>();
  deps.feed_wait = [feed_wait] { return std::exchange(*feed_wait, std::nullopt); };
  deps.obtain_updater = [shell, &context = startup.context, settings = startup.updater_settings,
                         args = startup.args, slot = startup.slot,
                         feed_wait]() -> Result<std::function<update::CheckResult()>> {
    // Before the hand-off ends the program, the server is let go: the installer ends it.
    auto updater = update::obtain_updater(settings, context.package_details(),
                                          shell::executable_path(), args, [shell, slot] {
                                            slot->let_server_outlive_program();
                                            shell->cleanup_before_exit();
                                          });
    if (!updater) return std::unexpected(updater.error());
    return [updater = std::move(*updater), feed_wait] {
      return update::check_for_update(updater, shell::make_http_client, update::kMaxManifestBytes,
                                      feed_wait.get());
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
  deps.go_ahead = go_ahead;
  deps.on_outcome = [shell, notices, tooltip, glance](const update::CycleReport& report) {
    shell->post([notices, tooltip, glance, report] {
      notices->report(report);
      tooltip->set_waiting_update(notices->waiting_version());
      glance->set_update_waiting(notices->waiting_version().has_value());
    });
  };
  deps.files = update::real_update_cycle_files();
  std::thread([deps = std::move(deps)]() mutable {
    // The installation id is read (or made) here, off the main thread; it stays on this machine.
    const auto loaded = update::load_installation_id(deps.data_dir);
    if (loaded.not_kept) {
      const auto when = deps.now();
      deps.files.append(deps.data_dir / config::kLogFileName, when,
                        update::update_log_line(
                            when, format(kInstallationIdNotKeptMessage, loaded.not_kept->message)));
    }
    deps.rollout_place = [id = loaded.id](std::string_view version) {
      return update::rollout_place(id, version);
    };
    deps.check_offset = update::check_offset(loaded.id);
    update::run_update_cycle(deps);
  }).detach();
}

// The tray's notifier; without one, notifications go nowhere and the program runs as before.
std::shared_ptr<shell::Notifier> tray_notifier(shell::AppShell& shell,
                                               const shell::RgbaImage& icon) {
  auto notifier = shell::make_notifier(shell, icon);
  if (notifier) return *notifier;
  const std::string line =
      std::string(shell::kNotifyFailedPrefix) + notifier.error().message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  struct Silent : shell::Notifier {
    void show(shell::Notification) override {}
  };
  return std::make_shared<Silent>();
}

}  // namespace

Result<void> run_startup_hook(const Startup& startup) {
  const auto executable = shell::executable_path();
  const std::filesystem::path resource_dir =
      executable ? executable->parent_path() : std::filesystem::path();
  shell::TrayStateImages images =
      tray::load_tray_images(resource_dir, startup.context.default_window_icon());
  const std::filesystem::path data_dir = server::app_data_dir(shell::user_data_root());

  shell::AppShell* shell = &startup.shell;
  // "Restart the server now", from the control channel to the supervisor.
  auto restarts = std::make_shared<server::RestartRequest>();
  // Lives as long as the menu handler and the update cycle that share it.
  auto check_requests = std::make_shared<update::CheckRequests>();
  auto go_ahead = std::make_shared<update::GoAhead>();
  // What the user is told about updates, on the main thread. Its notifications go out once the
  // tray and its notifier exist, which is before the menu or the cycle can say anything.
  auto tell = std::make_shared<std::function<void(update::UpdateNotice)>>();
  auto notices = std::make_shared<update::UpdateNotices>(
      std::string(startup.context.version_text()), [tell](update::UpdateNotice notice) {
        if (*tell) (*tell)(std::move(notice));
      });
  // Check for Updates, from the menu or from an update's notice (with the version it showed),
  // once its trigger file is written.
  const auto check_for_updates = [check_requests, go_ahead,
                                  notices](std::optional<std::string> shown_version) {
    go_ahead->click(std::move(shown_version));
    check_requests->request();
    notices->check_requested();
  };
  tray::MenuActions actions{
      [](const std::string& url) { (void)shell::open_url(url); },
      [slot = startup.slot] { slot->close_and_stop(); },
      [shell] { shell->cleanup_before_exit(); },
      [](int status) { shell::end_process(status); },
      [check_for_updates] { check_for_updates(std::nullopt); },
  };
  tray::MenuHandler handler(data_dir, std::string(build::kDashboardUrl), std::move(actions));
  // Notifications come up on a light or a dark background, depending on the desktop.
  const shell::RgbaImage notification_icon = images[shell::TrayState::kRunning].on_any;
  auto status = tray::build_tray(startup.shell, std::move(images),
                                 [handler](std::string_view id) { handler(id); });
  if (!status) return std::unexpected(status.error());
  // The tooltip follows the status line and a waiting update; main thread only.
  auto tooltip = std::make_shared<tray::TrayTooltip>(
      [shell](const std::string& text) { (void)shell->set_tooltip(text); });
  // So does the picture, built showing the first start.
  auto glance = std::make_shared<tray::TrayGlance>(
      [shell](shell::TrayState state) { (void)shell->set_tray_state(state); });
  const std::shared_ptr<shell::Notifier> notifier = tray_notifier(startup.shell, notification_icon);
  *tell = [notifier, data_dir, check_for_updates](update::UpdateNotice notice) {
    shell::Notification shown{
        std::move(notice.title), std::move(notice.text), {}, {}, std::string(kUpdateNoticeKind)};
    if (notice.click_installs) {
      // A click is Check for Updates for the version it showed: the same trigger file, written
      // by the same code.
      shown.on_click = [data_dir, check_for_updates, version = std::move(notice.version)] {
        tray::write_update_trigger(data_dir);
        check_for_updates(version);
      };
      shown.click_label = std::string(update::kInstallLabel);
    }
    notifier->show(std::move(shown));
  };

  if (!executable) return std::unexpected(executable.error());
  // What the user is told about the server; it lives on the main thread, where every report is
  // handed over, so the server's threads never wait for the tray.
  server::ServerState::Outputs outputs;
  outputs.show_status = [item = *status, tooltip, glance](server::ServerStatus value) {
    (void)item->set_text(std::string(status_text(value)));
    tooltip->set_status(status_text(value));
    glance->set_server(tray_state_of(mark_of(value)));
    // Who started the program from a terminal sees there too that the bridge is up.
    if (value == server::ServerStatus::kRunning) {
      shell::print_to_console(format(kRunningLine, tray::kLocalPageUrl));
    }
  };
  outputs.notify = [notifier](std::string title, std::string text) {
    // On the terminal as one line: the detail follows the first sentence.
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    shell::print_to_console(format(kNoticeLine, title, line));
    notifier->show({std::move(title), std::move(text), {}, {}, std::string(kServerNoticeKind)});
  };
  auto state =
      std::make_shared<server::ServerState>(std::move(outputs), server::log_path_text(data_dir),
                                            server::status_probe_address(server::kZivuziPort));

  server::SupervisorSettings settings = supervisor_settings(
      {*executable, data_dir, {}}, state,
      [shell](std::function<void()> handle) { shell->post(std::move(handle)); }, restarts);
  // When the administrator manages updates (deploys new versions), the program neither asks the
  // feed nor installs anything: no update cycle runs at all, and Check for Updates finds no one
  // to ask.
  const bool updates_managed = shell::updates_managed_by_administrator();
  if (updates_managed) {
    settings.start_update_cycle = [] {};
    // No check will ever run, so "not checked yet" would mislead: the click stays unanswered.
    notices->cycle_started();
  } else {
    settings.start_update_cycle = [&startup, data_dir, check_requests, go_ahead, notices, tooltip,
                                   glance] {
      start_update_cycle(startup, data_dir, check_requests, go_ahead, notices, tooltip, glance);
    };
  }
  begin_log({*executable, data_dir, {}}, startup.context);
  const auto log = shell::SharedLog::at(data_dir / config::kLogFileName);
  if (updates_managed) {
    const auto now = std::chrono::system_clock::now();
    log->append(now, update::update_log_line(now, kManagedUpdatesMessage));
  }
  // Runs on its own for the rest of the process; Quit, the end of the loop and the update
  // hand-off close the slot, which ends it.
  server::start_supervisor(std::move(settings), startup.slot).detach();
  return {};
}

}  // namespace zivuzi::app
