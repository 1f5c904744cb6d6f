#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "app/server_view.hpp"
#include "app/supervision_wiring.hpp"
#include "app/update_wiring.hpp"
#include "app/window.hpp"
#include "app/window_updates.hpp"
#include "common/format.hpp"
#include "common/log_time.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "config/data_files.hpp"
#include "config/installer_kind.hpp"
#include "control/control_server.hpp"
#include "shell/console.hpp"
#include "shell/http_client.hpp"
#include "shell/notifier.hpp"
#include "shell/paths.hpp"
#include "shell/service_log.hpp"
#include "shell/service_setup.hpp"
#include "shell/shared_log.hpp"
#include "shell/sign_in_start.hpp"
#include "shell/update_policy.hpp"
#include "shell/url_opener.hpp"
#include "tray/build_tray.hpp"
#include "tray/menu_handler.hpp"
#include "tray/menu_model.hpp"
#include "tray/service_log.hpp"
#include "tray/sign_in_start_item.hpp"
#include "tray/tray_glance.hpp"
#include "tray/tray_image.hpp"
#include "tray/tray_tooltip.hpp"
#include "update/go_ahead.hpp"
#include "update/update_cycle.hpp"
#include "update/update_notices.hpp"
#include "zivuzi/app_data_dir.hpp"
#include "zivuzi/launch.hpp"
#include "zivuzi/restart_request.hpp"
#include "zivuzi/server_state.hpp"
#include "zivuzi/status_monitor.hpp"
#include "zivuzi/supervisor.hpp"

namespace zivuzi::app {
namespace {

// The kinds of notification: each replaces the last one of its kind still on screen. What the
// server does is one story, what the updates do another.
constexpr std::string_view kUpdateNoticeKind = "update";
// What answers a choice in the menu (Start at Sign-in not changed, where the service's log is).
constexpr std::string_view kMenuNoticeKind = "menu";

// Logged once at start instead of any update check when the machine's policy manages updates.
constexpr std::string_view kManagedUpdatesMessage =
    "Updates are managed by the administrator; this installation does not check for updates";

// Starts the update cycle on a thread of its own; nobody waits for it. `requests` carries the
// tray's Check for Updates to it and makes its waits; `seen` is told of each outcome on the main
// thread before the notices are (true: it took care of the outcome, the notices are not told).
// A window's cycle checks only when asked.
void start_update_cycle(const Startup& startup, const std::filesystem::path& data_dir,
                        const std::shared_ptr<update::CheckRequests>& requests,
                        const std::shared_ptr<update::GoAhead>& go_ahead,
                        const std::shared_ptr<update::UpdateNotices>& notices,
                        const std::shared_ptr<tray::TrayTooltip>& tooltip,
                        const std::shared_ptr<tray::TrayGlance>& glance, bool in_window,
                        std::function<bool(const update::CycleReport&)> seen) {
  shell::AppShell* shell = &startup.shell;
  // The notices live on the main thread; the cycle hands its outcomes over without waiting.
  shell->post([notices] { notices->cycle_started(); });
  // Before the hand-off ends the program, the server is let go: the installer ends it.
  update::UpdateCycleDeps deps =
      update_cycle_deps(startup.context, startup.updater_settings, startup.args, data_dir, requests,
                        go_ahead, [shell, slot = startup.slot] {
                          slot->let_server_outlive_program();
                          shell->cleanup_before_exit();
                        });
  deps.checks_on_its_own = !in_window;
  deps.restart = [shell] { shell->request_restart(); };
  deps.on_outcome = [shell, notices, tooltip, glance,
                     seen = std::move(seen)](const update::CycleReport& report) {
    shell->post([notices, tooltip, glance, report, seen] {
      if (seen && seen(report)) return;
      notices->report(report);
      tooltip->set_waiting_update(notices->waiting_version());
      glance->set_update_waiting(notices->waiting_version().has_value());
    });
  };
  start_cycle_thread(std::move(deps));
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
  // While the service runs the bridge for the machine (or is set to), this program is a window
  // onto it and starts no server; main thread only.
  const shell::ControlEndpoint service = shell::service_control_endpoint();
  auto is_window = std::make_shared<bool>(start_as_window(service, shell::service_enabled()));
  // What Check for Updates says in a window, once the notifier exists.
  auto window_check = std::make_shared<std::function<void()>>();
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
  // In a window of a service that checks for the machine: the service's find, and the go-ahead
  // for it through this program's cycle, which checks only when asked.
  auto window_updates =
      std::make_shared<WindowUpdates>(notices, [data_dir, go_ahead](const std::string& version) {
        tray::write_update_trigger(data_dir);
        go_ahead->click(version);
      });
  // Check for Updates, from the menu or from an update's notice (with the version it showed),
  // once its trigger file is written.
  const auto check_for_updates = [check_requests, go_ahead, notices, is_window,
                                  window_updates](std::optional<std::string> shown_version) {
    if (*is_window && service_checks_for_updates()) window_updates->clicked(shown_version);
    go_ahead->click(std::move(shown_version));
    check_requests->request();
    notices->check_requested();
  };
  // The user's "restart the server now", from the menu and the control channel, answered by the
  // supervisor; in a window, the service is asked.
  auto restarts = std::make_shared<server::RestartRequest>();
  // Filled once the notifier exists, which is before the menu can be chosen.
  auto notify = std::make_shared<std::function<void(std::string, std::string)>>();
  const std::filesystem::path log_file = data_dir / config::kLogFileName;
  shell::SignInStartOptions sign_in_options;
  if (executable) sign_in_options.executable = *executable;
  sign_in_options.name = std::string(config::kProductName);
  // The description without the product's name before it ("Kestrova Zivuzi - "), as the
  // package's entries have it.
  sign_in_options.comment =
      std::string(config::kDescription.substr(config::kProductName.size() + 3));
  sign_in_options.identifier = std::string(config::kIdentifier);
  sign_in_options.machine_wide = config::kInstallerKind == "msi";
  auto sign_in = std::make_shared<tray::SignInStartItem>(
      shell::make_sign_in_start_switch(std::move(sign_in_options)),
      tray::SignInStartItem::Outputs{[log_file](const std::string& line) {
                                       const auto now = std::chrono::system_clock::now();
                                       shell::SharedLog::at(log_file)->append(
                                           now, server::log_line(log_time(now), line));
                                     },
                                     [notify](std::string title, std::string text) {
                                       if (*notify) (*notify)(std::move(title), std::move(text));
                                     }});
  tray::MenuActions actions{
      [](const std::string& url) { (void)shell::open_url(url); },
      [slot = startup.slot] { slot->close_and_stop(); },
      [shell] { shell->cleanup_before_exit(); },
      [](int status) { shell::end_process(status); },
      [check_for_updates, is_window, window_check] {
        if (!*is_window || service_checks_for_updates()) {
          check_for_updates(std::nullopt);
        } else if (*window_check) {
          (*window_check)();
        }
      },
  };
  // In a window, Show Log shows the service's log and Restart Server asks the service.
  auto service_log = std::make_shared<std::string>();
  auto window_restart = std::make_shared<std::function<void()>>();
  actions.open_file = [is_window, service_log, notify](const std::filesystem::path& file) {
    if (!*is_window) {
      (void)shell::open_file(file);
      return;
    }
    // Until the service's state has named it, its log is where the service keeps it by default.
    const std::filesystem::path log =
        service_log->empty()
            ? shell::service_folders().logs / config::kLogFileName
            : std::filesystem::path(std::u8string(service_log->begin(), service_log->end()));
    tray::show_service_log(
        log, shell::service_log_readers(log),
        [](const std::filesystem::path& readable) { (void)shell::open_file(readable); },
        [notify](std::string title, std::string text) {
          if (*notify) (*notify)(std::move(title), std::move(text));
        });
  };
  actions.restart_server = [restarts, is_window, window_restart] {
    if (!*is_window) {
      restarts->request();
    } else if (*window_restart) {
      (*window_restart)();
    }
  };
  actions.toggle_start_at_sign_in = [sign_in] { sign_in->toggle(); };
  tray::MenuHandler handler(data_dir, std::string(build::kDashboardUrl), std::move(actions));
  // Notifications come up on a light or a dark background, depending on the desktop.
  const shell::RgbaImage notification_icon = images[shell::TrayState::kRunning].on_any;
  auto items = tray::build_tray(
      startup.shell, std::move(images), [handler](std::string_view id) { handler(id); },
      sign_in->read_now(), [sign_in] { sign_in->refresh(); });
  if (!items) return std::unexpected(items.error());
  sign_in->attach(items->start_at_sign_in);
  const std::shared_ptr<shell::MenuItem> status = items->status;
  // The tooltip follows the status line and a waiting update; main thread only.
  auto tooltip = std::make_shared<tray::TrayTooltip>(
      [shell](const std::string& text) { (void)shell->set_tooltip(text); });
  // So does the picture, built showing the first start.
  auto glance = std::make_shared<tray::TrayGlance>(
      [shell](shell::TrayState state) { (void)shell->set_tray_state(state); });
  const std::shared_ptr<shell::Notifier> notifier = tray_notifier(startup.shell, notification_icon);
  *notify = [notifier](std::string title, std::string text) {
    notifier->show({std::move(title), std::move(text), {}, {}, std::string(kMenuNoticeKind)});
  };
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
  *window_check = [notifier] {
    notifier->show({std::string(kWindowUpdatesTitle),
                    std::string(kWindowUpdatesText),
                    {},
                    {},
                    std::string(kUpdateNoticeKind)});
  };
  *window_restart = [shell, notifier, service] {
    ask_service_to_restart(*shell, notifier, service);
  };
  TrayView view{status, tooltip, glance, notifier, service_log, items->restart_server, {}};
  if (service_checks_for_updates()) {
    view.service_update = [window_updates, notices, tooltip,
                           glance](const std::optional<std::string>& found) {
      window_updates->service_found(found);
      tooltip->set_waiting_update(notices->waiting_version());
      glance->set_update_waiting(notices->waiting_version().has_value());
    };
  }
  const auto window_seen = [window_updates](const update::CycleReport& report) {
    return window_updates->cycle_reported(report);
  };
  if (*is_window) {
    shell::print_to_console(kWindowText);
    follow_service(startup.shell, view, service);
    if (service_checks_for_updates()) {
      // The cycle keeps its lines, the installation id and the go-ahead's trigger file in the
      // user's data folder, which a window does not otherwise need.
      std::error_code ignored;
      std::filesystem::create_directories(data_dir, ignored);
      if (shell::updates_managed_by_administrator()) {
        notices->cycle_started();
        const auto now = std::chrono::system_clock::now();
        shell::SharedLog::at(log_file)->append(
            now, update::update_log_line(now, kManagedUpdatesMessage));
      } else {
        start_update_cycle(startup, data_dir, check_requests, go_ahead, notices, tooltip, glance,
                           true, window_seen);
      }
    }
    return {};
  }

  if (!executable) return std::unexpected(executable.error());
  const std::string log_path = server::log_path_text(data_dir);
  // The user's own copy answers --status and --restart-server too, for this user alone.
  std::shared_ptr<control::ControlServer> own_control;
  if (const auto own = shell::own_control_endpoint()) {
    if (auto listener = shell::listen_own_control(*own)) {
      control::ControlServerSettings control_settings;
      control_settings.role = std::string(control::kRoleOwner);
      control_settings.command = [restarts](control::Command) -> Result<void> {
        restarts->request();
        return {};
      };
      own_control = std::make_shared<control::ControlServer>(
          std::move(*listener), std::move(control_settings),
          bridge_state(server::ServerStatus::kStarting, {}, log_path, std::nullopt));
    } else {
      const std::string line = format(kNoOwnControlText, listener.error().message);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  // What the user is told about the server; it lives on the main thread, where every report is
  // handed over, so the server's threads never wait for the tray.
  server::ServerState::Outputs outputs;
  auto reason = std::make_shared<std::string>();
  outputs.show_reason = [reason](const std::string& why) { *reason = why; };
  outputs.show_status = [item = status, tooltip, glance, own_control, reason, log_path,
                         notices](server::ServerStatus value) {
    if (own_control) {
      own_control->publish(bridge_state(value, *reason, log_path, notices->waiting_version()));
    }
    (void)item->set_text(std::string(status_text(value)));
    tooltip->set_status(status_text(value));
    glance->set_server(tray_state_of(mark_of(value)));
    // Who started the program from a terminal sees there too that the bridge is up.
    if (value == server::ServerStatus::kRunning) {
      shell::print_to_console(format(kRunningLine, tray::kLocalPageUrl));
    }
  };
  outputs.notify = [notifier, own_control](std::string title, std::string text) {
    if (own_control) own_control->notice({title, text});
    // On the terminal as one line: the detail follows the first sentence.
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    shell::print_to_console(format(kNoticeLine, title, line));
    notifier->show({std::move(title), std::move(text), {}, {}, std::string(kServerNoticeKind)});
  };
  auto state = std::make_shared<server::ServerState>(
      std::move(outputs), log_path, server::status_probe_address(server::kZivuziPort));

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
    // Should the owner become a window, its own cycle carries the window's clicks too.
    settings.start_update_cycle = [&startup, data_dir, check_requests, go_ahead, notices, tooltip,
                                   glance, window_seen] {
      start_update_cycle(startup, data_dir, check_requests, go_ahead, notices, tooltip, glance,
                         false, window_seen);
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
  // Should the service start while this copy owns its server, the server is handed over.
  hand_over_when_service_appears(startup.shell, service, startup.slot, own_control,
                                 data_dir / config::kLogFileName,
                                 [is_window, view, shell, service] {
                                   *is_window = true;
                                   follow_service(*shell, view, service);
                                 });
  return {};
}

}  // namespace zivuzi::app
