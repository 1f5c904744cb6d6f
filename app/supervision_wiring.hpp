#pragma once
// What the tray's wiring and the service's share around the supervisor, so that both roles run
// the server the same way and only what the reports feed differs.

#include <filesystem>
#include <functional>
#include <memory>

#include "config/app_context.hpp"
#include "zivuzi/restart_request.hpp"
#include "zivuzi/server_state.hpp"
#include "zivuzi/supervisor.hpp"

namespace zivuzi::app {

struct SupervisionPlace {
  std::filesystem::path executable;  // ours; the server is beside it
  std::filesystem::path data_dir;    // config.json, the record, the installation id
  std::filesystem::path log_dir;     // the log; the data folder when empty
};

// The supervisor's settings for `place`: each report reaches `state` through `deliver` (the
// tray: posted to its main thread; the service: at once, on the supervisor's thread), and
// `restarts` carries the restart requests of the menu and the control channel.
server::SupervisorSettings supervisor_settings(const SupervisionPlace& place,
                                               std::shared_ptr<server::ServerState> state,
                                               std::function<void(std::function<void()>)> deliver,
                                               std::shared_ptr<server::RestartRequest> restarts);

// Makes the data folder (and the log's, when apart) and begins the run's part of the log with
// the date and what runs; the lines after it carry the time of day only. A folder that cannot be
// made is reported by the server's launch.
void begin_log(const SupervisionPlace& place, const config::AppContext& context);

}  // namespace zivuzi::app
