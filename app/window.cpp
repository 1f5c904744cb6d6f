#include "app/window.hpp"

#include <algorithm>
#include <thread>

#include "app/server_view.hpp"
#include "app/startup.hpp"
#include "common/format.hpp"
#include "common/log_time.hpp"
#include "control/control_client.hpp"
#include "shell/console.hpp"
#include "shell/shared_log.hpp"
#include "tray/menu_handler.hpp"
#include "tray/menu_model.hpp"
#include "zivuzi/output_log.hpp"

namespace zivuzi::app {
namespace {

using namespace std::chrono_literals;

// How soon a window tries the service again after losing it, and how often an owner looks for
// it: both well within the second in which a window follows a change.
constexpr std::chrono::milliseconds kServiceRetry = 500ms;

// Whether the service answers at `endpoint` now.
bool service_answers(const shell::ControlEndpoint& endpoint, std::chrono::milliseconds timeout) {
  auto client = control::ControlClient::connect(endpoint, timeout);
  return client && (*client)->hello().role == control::kRoleService;
}

void show(const TrayView& view, const control::BridgeState& state) {
  if (view.service_log && !state.log.empty()) *view.service_log = state.log;
  (void)view.status->set_text(state.status);
  view.tooltip->set_status(state.status);
  view.glance->set_server(tray_state_of(state.mark));
  if (view.service_update) {
    view.service_update(state.update);
  } else {
    view.tooltip->set_waiting_update(state.update);
    view.glance->set_update_waiting(state.update.has_value());
  }
}

}  // namespace

bool start_as_window(const shell::ControlEndpoint& endpoint, bool enabled) {
  return enabled || service_answers(endpoint, 1s);
}

void follow_service(shell::AppShell& shell, const TrayView& view,
                    const shell::ControlEndpoint& endpoint) {
  shell::AppShell* app_shell = &shell;
  control::BridgeFollower follower;
  // The last state shown: a window that comes back to the service after a loss shows "Running"
  // again without a terminal line each time nothing changed.
  auto shown = std::make_shared<std::optional<control::BridgeState>>();
  follower.state = [app_shell, view, shown](const control::BridgeState& state) {
    app_shell->post([view, shown, state] {
      const bool was_running = *shown && (*shown)->status == tray::kStatusRunning;
      *shown = state;
      show(view, state);
      if (state.status == tray::kStatusRunning && !was_running) {
        shell::print_to_console(format(kRunningLine, tray::kLocalPageUrl));
      }
    });
  };
  follower.notice = [app_shell, view](const control::Notice& notice) {
    app_shell->post([view, notice] {
      std::string line = notice.text;
      std::replace(line.begin(), line.end(), '\n', ' ');
      shell::print_to_console(format(kNoticeLine, notice.title, line));
      view.notifier->show({notice.title, notice.text, {}, {}, std::string(kServerNoticeKind)});
    });
  };
  // Whether this user may command comes from the operating system's word, through the service's
  // hello, on each connection.
  if (view.restart_server) (void)view.restart_server->set_enabled(false);
  follower.connected = [app_shell, view](const control::HelloAnswer& hello) {
    app_shell->post([view, may_command = hello.may_command] {
      if (view.restart_server) (void)view.restart_server->set_enabled(may_command);
    });
  };
  follower.lost = [app_shell, view, shown] {
    app_shell->post([view, shown] {
      const control::BridgeState stopped =
          bridge_state(server::ServerStatus::kStopped, {}, {}, std::nullopt);
      *shown = stopped;
      show(view, stopped);
    });
  };
  std::thread([endpoint, follower = std::move(follower)] {
    control::follow_bridge(endpoint, follower, kServiceRetry, sleep_for, {});
  }).detach();
}

void ask_service_to_restart(shell::AppShell& shell, std::shared_ptr<shell::Notifier> notifier,
                            const shell::ControlEndpoint& endpoint) {
  shell::AppShell* app_shell = &shell;
  std::thread([app_shell, notifier = std::move(notifier), endpoint] {
    std::string why;
    auto client = control::ControlClient::connect(endpoint, control::kAnswerTime);
    if (!client) {
      why = client.error().message;
    } else if (auto outcome = (*client)->command(control::Command::kRestart); !outcome) {
      why = outcome.error().message;
    } else if (!outcome->done) {
      why = outcome->text;
    }
    if (why.empty()) return;
    app_shell->post([notifier, why] {
      notifier->show(
          {std::string(kNotRestartedTitle), why, {}, {}, std::string(kServerNoticeKind)});
    });
  }).detach();
}

void hand_over_when_service_appears(shell::AppShell& shell, const shell::ControlEndpoint& endpoint,
                                    std::shared_ptr<server::ChildSlot> slot,
                                    std::shared_ptr<control::ControlServer> own_control,
                                    std::filesystem::path log_file,
                                    std::function<void()> became_window) {
  shell::AppShell* app_shell = &shell;
  std::thread([app_shell, endpoint, slot = std::move(slot), own_control = std::move(own_control),
               log_file = std::move(log_file), became_window = std::move(became_window)] {
    std::unique_ptr<control::ControlClient> service;
    for (;;) {
      if (slot->closed()) return;
      auto client = control::ControlClient::connect(endpoint, control::kAnswerTime);
      if (client && (*client)->hello().role == control::kRoleService) {
        service = std::move(*client);
        break;
      }
      std::this_thread::sleep_for(kServiceRetry);
    }
    // The service starts no server until this connection ends, which is once ours has ended.
    // (One that does not know hand-overs still waits for the port.)
    (void)service->hand_over();
    const auto when = std::chrono::system_clock::now();
    const std::string line = server::log_line(log_time(when), kLogHandOver);
    shell::SharedLog::at(log_file)->append(when, line);
    shell::print_to_console(line);
    // The orderly stop, off the main thread so that the tray stays alive while it takes.
    slot->close_and_stop();
    service.reset();
    if (own_control) own_control->stop();
    app_shell->post(became_window);
  }).detach();
}

}  // namespace zivuzi::app
