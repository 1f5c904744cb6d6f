#include "app/service.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/server_view.hpp"
#include "app/supervision_wiring.hpp"
#include "app/update_wiring.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "common/log_time.hpp"
#include "common/plain_text.hpp"
#include "config/data_files.hpp"
#include "control/control_server.hpp"
#include "shell/control_channel.hpp"
#include "shell/http_client.hpp"
#include "shell/paths.hpp"
#include "shell/service_host.hpp"
#include "shell/service_setup.hpp"
#include "shell/shared_log.hpp"
#include "shell/update_policy.hpp"
#include "update/update_cycle.hpp"
#include "update/updater.hpp"
#include "zivuzi/keep_alive.hpp"
#include "zivuzi/launch.hpp"
#include "zivuzi/output_log.hpp"
#include "zivuzi/status_monitor.hpp"
#include "zivuzi/supervision_timing.hpp"

namespace zivuzi::app {
namespace {

using namespace std::chrono_literals;

// How often a port held by another program is looked at again.
constexpr std::chrono::milliseconds kPortLookPause = 250ms;
constexpr std::chrono::milliseconds kPortProbeLimit = 500ms;
// The longest a service waits for hand-overs, from the first one announced: a user's program
// that announces one and then hangs holds up the service's start no longer than this.
constexpr std::chrono::milliseconds kHandOverLimit = 10s;
// A hand-over of a user's own server takes a few seconds (its orderly stop, at most 5 s); a port
// held longer than this is held by someone else, and the status says so.
constexpr std::chrono::milliseconds kPortHeldTooLong = 10s;
// The keep-alives come at least this many times per watchdog period.
constexpr int kKeepAlivesPerPeriod = 3;
// Logged once instead of any update check when the machine's policy manages updates.
constexpr std::string_view kServiceManagedUpdatesMessage =
    "Updates are managed by the administrator; the service does not check for updates";
constexpr std::string_view kServiceInstallsNothing =
    "the service installs nothing; a signed-in user's Check for Updates does";

// The state the windows see: the supervisor's last report and the update the cycle found, from
// their two threads. Thread-safe.
class PublishedState {
 public:
  explicit PublishedState(std::shared_ptr<control::ControlServer> control)
      : control_(std::move(control)) {}
  // The supervisor's report; returns it as published.
  control::BridgeState report(control::BridgeState state) {
    std::lock_guard lock(mutex_);
    state.update = update_;
    last_ = state;
    control_->publish(state);
    return state;
  }
  void found(const std::optional<std::string>& update) {
    std::lock_guard lock(mutex_);
    if (update == update_) return;
    update_ = update;
    if (!last_) return;
    last_->update = update_;
    control_->publish(*last_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<control::ControlServer> control_;
  std::optional<control::BridgeState> last_;
  std::optional<std::string> update_;
};

// The hand-overs that users' programs have announced and not yet ended. Thread-safe.
class HandOvers {
 public:
  void told(bool pending) {
    std::lock_guard lock(mutex_);
    if (pending) {
      ++pending_;
      if (!first_) first_ = std::chrono::steady_clock::now();
    } else if (pending_ > 0) {
      --pending_;
    }
  }
  // Whether one is pending and the time for them is not up.
  bool holding() {
    std::lock_guard lock(mutex_);
    return pending_ > 0 && std::chrono::steady_clock::now() - *first_ < kHandOverLimit;
  }

 private:
  std::mutex mutex_;
  int pending_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_;
};

void write_error(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// One line of the service's own in the log and in the journal.
void log_and_tell(const std::filesystem::path& log_file, std::string_view text) {
  const auto when = std::chrono::system_clock::now();
  const std::string line = server::log_line(log_time(when), text);
  shell::SharedLog::at(log_file)->append(when, line);
  write_error(line);
}

// Waits while another program answers on the server's port, and while a user's program hands
// its own server over: its answers are not our server's, a server started now would only fail
// for want of the port and count as a crash, and one started once the port is free but before
// the user's server has ended would run beside it. `held_long` is called once when the port is
// still held after kPortHeldTooLong.
void wait_for_port(const std::filesystem::path& log_file, const Sleeper& sleep,
                   const std::stop_token& stop, HandOvers& hand_overs,
                   const std::function<void()>& held_long) {
  const std::string address = server::status_probe_address(server::kZivuziPort);
  const auto began = std::chrono::steady_clock::now();
  bool told = false;
  bool told_long = false;
  bool told_hand_over = false;
  for (;;) {
    if (stop.stop_requested()) return;
    if (hand_overs.holding()) {
      if (!std::exchange(told_hand_over, true)) log_and_tell(log_file, kLogHandOverWait);
      if (!sleep(kPortLookPause / 5, stop)) return;
      continue;
    }
    if (!server::probe_status(shell::make_http_client, address, kPortProbeLimit)) return;
    if (!std::exchange(told, true)) {
      log_and_tell(log_file, format(kLogPortWait, server::kZivuziPort));
    }
    if (!told_long && std::chrono::steady_clock::now() - began >= kPortHeldTooLong) {
      told_long = true;
      held_long();
    }
    if (!sleep(kPortLookPause, stop)) return;
  }
}

}  // namespace

std::function<void()> service_update_cycle(
    const config::AppContext& context, const std::filesystem::path& data_dir,
    std::function<void(const std::optional<std::string>&)> found) {
  if (!service_checks_for_updates()) return [] {};
  const std::filesystem::path log_file = data_dir / config::kLogFileName;
  if (shell::updates_managed_by_administrator()) {
    return [log_file] {
      const auto now = std::chrono::system_clock::now();
      shell::SharedLog::at(log_file)->append(
          now, update::update_log_line(now, kServiceManagedUpdatesMessage));
    };
  }
  auto settings = update::read_updater_settings(context);
  if (!settings) {
    return [log_file, why = settings.error().message] {
      const auto now = std::chrono::system_clock::now();
      shell::SharedLog::at(log_file)->append(
          now, update::update_log_line(now, format(update::kUnavailableMessage, why)));
    };
  }
  return [&context, settings = std::move(*settings), data_dir, found = std::move(found)] {
    // Never asked and never clicked: the cycle checks on its own and holds what it found.
    update::UpdateCycleDeps deps = update_cycle_deps(context, settings, {}, data_dir,
                                                     std::make_shared<update::CheckRequests>(),
                                                     std::make_shared<update::GoAhead>(), [] {});
    deps.installs_updates = false;
    deps.install = [](const update::UpdateDescription&) -> Result<void> {
      return fail(std::string(kServiceInstallsNothing));
    };
    deps.on_outcome = [found](const update::CycleReport& report) {
      switch (report.outcome) {
        case update::CycleOutcome::kUpdateAvailable:
          found(report.detail);
          return;
        case update::CycleOutcome::kUpToDate:
        case update::CycleOutcome::kWithdrawn:
        case update::CycleOutcome::kUpdateByPackageManager:
          found(std::nullopt);
          return;
        case update::CycleOutcome::kUpdaterUnavailable:
        case update::CycleOutcome::kCheckFailed:
        case update::CycleOutcome::kInstallFailed:
          // What was found last still waits.
          return;
      }
    };
    start_cycle_thread(std::move(deps));
  };
}

int run_service(const config::AppContext& context) {
  return shell::run_as_service(kServiceName, [&context](shell::ServiceHost& host,
                                                        std::stop_token stop) {
    const auto executable = shell::executable_path();
    if (!executable) {
      write_error(format(kNoExecutableText, executable.error().message));
      return 1;
    }
    const shell::ServiceFolders folders = shell::service_folders();
    const SupervisionPlace place{*executable, folders.state, folders.logs};
    // What runs, in the journal too.
    write_error(begin_log(place, context));
    server::LaunchSettings where;
    where.data_dir = place.data_dir;
    where.log_dir = place.log_dir;
    const std::filesystem::path log_file = server::log_file(where);
    const std::string log_path = shell::path_to_text(log_file);

    auto restarts = std::make_shared<server::RestartRequest>();
    auto listener = shell::listen_control(shell::service_control_endpoint());
    if (!listener) {
      write_error(format(kNoControlText, listener.error().message));
      return 1;
    }
    control::ControlServerSettings control_settings;
    control_settings.role = std::string(control::kRoleService);
    control_settings.command = [restarts](control::Command) -> Result<void> {
      restarts->request();
      return {};
    };
    control_settings.log = [log_file](const std::string& line) { log_and_tell(log_file, line); };
    auto hand_overs = std::make_shared<HandOvers>();
    control_settings.hand_over = [hand_overs](bool pending) { hand_overs->told(pending); };
    auto control = std::make_shared<control::ControlServer>(
        std::move(*listener), std::move(control_settings),
        bridge_state(server::ServerStatus::kStarting, {}, log_path, std::nullopt));

    // The status, to the windows and to systemd (each line once), from the supervisor's thread.
    auto published = std::make_shared<PublishedState>(control);
    auto told = std::make_shared<std::string>();
    const auto tell = [&host, published, told](const control::BridgeState& state) {
      std::string line = control::status_line(published->report(state));
      if (line != *told) host.status(line);
      *told = std::move(line);
    };
    tell(bridge_state(server::ServerStatus::kStarting, {}, log_path, std::nullopt));
    // What the service tells, from the supervisor's thread, where every report is handled.
    auto reason = std::make_shared<std::string>();
    server::ServerState::Outputs outputs;
    outputs.show_reason = [reason](const std::string& why) { *reason = why; };
    outputs.show_status = [tell, reason, log_path](server::ServerStatus status) {
      tell(bridge_state(status, *reason, log_path, std::nullopt));
    };
    const auto notify = [control](std::string title, std::string text) {
      std::string line = text;
      std::replace(line.begin(), line.end(), '\n', ' ');
      write_error(format(kNoticeJournalLine, title, line));
      control->notice({std::move(title), std::move(text)});
    };
    outputs.notify = notify;
    auto state = std::make_shared<server::ServerState>(
        std::move(outputs), log_path, server::status_probe_address(server::kZivuziPort));

    server::SupervisorSettings settings = supervisor_settings(
        place, state, [](const std::function<void()>& handle) { handle(); }, restarts);
    settings.launch.echo_line = write_error;
    settings.start_update_cycle = service_update_cycle(
        context, place.data_dir,
        [published](const std::optional<std::string>& found) { published->found(found); });
    if (const auto period = host.keep_alive_interval()) {
      const auto slice = std::max<std::chrono::milliseconds>(*period / kKeepAlivesPerPeriod, 10ms);
      settings.sleep =
          server::keep_alive_sleeper(settings.sleep, slice, [&host] { host.keep_alive(); });
    }

    auto slot = std::make_shared<server::ChildSlot>();
    auto supervisor = std::make_shared<server::Supervisor>(settings, slot);
    // Told while the port stays held: what a failed start for want of it would say, the
    // windows' notice with it.
    const auto port_held = [tell, notify, log_file, log_path] {
      tell(bridge_state(server::ServerStatus::kFailedToStart,
                        format(server::kPortTakenReason, server::kZivuziPort), log_path,
                        std::nullopt));
      const std::string address = server::status_probe_address(server::kZivuziPort);
      std::string text =
          with_detail(server::kPortTakenText, format(server::kPortTakenDetail, address));
      std::error_code ignored;
      if (std::filesystem::exists(log_file, ignored)) text += format(server::kLogText, log_path);
      notify(std::string(server::kNotStartedTitle), std::move(text));
    };
    std::jthread supervision([supervisor, log_file, sleep = settings.sleep, port_held,
                              hand_overs](std::stop_token token) {
      try {
        wait_for_port(log_file, sleep, token, *hand_overs, port_held);
        if (!token.stop_requested()) supervisor->run(token);
      } catch (const std::exception& e) {
        write_error(format(server::kLogSupervisionEnded, e.what()) + "\n");
      } catch (...) {
        write_error(format(server::kLogSupervisionEnded, "unknown error") + "\n");
      }
    });
    host.ready();

    // Until the service manager asks the service to stop.
    {
      std::mutex mutex;
      std::condition_variable stopped;
      std::stop_callback wake(stop, [&] {
        std::lock_guard lock(mutex);
        stopped.notify_all();
      });
      std::unique_lock lock(mutex);
      stopped.wait(lock, [&] { return stop.stop_requested(); });
    }
    host.stopping(server::kStopGrace + server::kGoneWait);
    log_and_tell(log_file, kLogServiceStop);
    // The orderly stop: asked, forced after the grace, the server's group with it.
    slot->close_and_stop();
    supervision.request_stop();
    supervision.join();
    control->stop();
    return 0;
  });
}

}  // namespace zivuzi::app
