/*
 * Fills in the supervisor's settings and opens the run's log, both from the same SupervisionPlace.
 * The supervisor's reports pass through the caller's `deliver` to the shared ServerState, so the
 * caller picks the thread that handles them.
 */
#include "app/supervision_wiring.hpp"

#include "config/data_files.hpp"
#include "config/installer_kind.hpp"
#include "shell/shared_log.hpp"
#include "zivuzi/launch.hpp"

namespace zivuzi::app {

server::SupervisorSettings supervisor_settings(const SupervisionPlace& place,
                                               std::shared_ptr<server::ServerState> state,
                                               std::function<void(std::function<void()>)> deliver,
                                               std::shared_ptr<server::RestartRequest> restarts) {
  server::SupervisorSettings settings;
  settings.launch.data_dir = place.data_dir;
  settings.launch.log_dir = place.log_dir;
  settings.launch.executable = place.executable;
  // The report is copied into the delivered function, since `deliver` may run it after this call
  // has returned and the reference is gone; the shared pointer keeps `state` alive until then.
  settings.report = [deliver = std::move(deliver), state](const server::ServerReport& report) {
    deliver([state, report] { state->handle(report); });
  };
  settings.restarts = std::move(restarts);
  return settings;
}

void begin_log(const SupervisionPlace& place, const config::AppContext& context) {
  (void)server::make_data_dir(place.data_dir);
  if (!place.log_dir.empty()) (void)server::make_data_dir(place.log_dir);
  // The same two folders as in supervisor_settings, so log_file works from the same places for
  // both.
  server::LaunchSettings launch;
  launch.data_dir = place.data_dir;
  launch.log_dir = place.log_dir;
  const auto log = shell::SharedLog::at(server::log_file(launch));
  const auto started = std::chrono::system_clock::now();
  log->append_dated(started, shell::start_line(started, config::kProductName,
                                               context.version_text(), config::kInstallerKind));
}

}  // namespace zivuzi::app
