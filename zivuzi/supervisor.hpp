#pragma once
// The one owner of the server's life after the program has started: it starts the server, tells
// when it answers, asks it now and then whether it still does, and starts it again when it ends
// by itself or hangs, with a delay that grows while it keeps ending, or at once when the user asks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/sleeper.hpp"
#include "shell/http_client.hpp"
#include "zivuzi/child_slot.hpp"
#include "zivuzi/launch.hpp"
#include "zivuzi/restart_backoff.hpp"
#include "zivuzi/restart_request.hpp"
#include "zivuzi/server_state.hpp"

namespace zivuzi::server {

// The supervisor's log lines (after the time); the placeholders are filled as named.
inline constexpr std::string_view kLogStartingAgain = "[zivuzi-shell] Starting the server again";
// Before the orderly stop of a restart that the user asked for, or before the start that answers
// such a request while the supervisor waits between starts.
inline constexpr std::string_view kLogRestartAsked =
    "[zivuzi-shell] Restarting the server, as the user asked";
// How it ended ("code=None signal=Some(9)"), then the delay ("at once", "in 4 s").
inline constexpr std::string_view kLogEnded =
    "[zivuzi-shell] The server ended ({}); starting it again {}";
inline constexpr std::string_view kLogEndedEarly =
    "[zivuzi-shell] The server ended before it answered ({}); starting it again {}";
inline constexpr std::string_view kLogSpawnFailed =
    "[zivuzi-shell] The server could not be started: {}; starting it again {}";
// The seconds a start is given.
inline constexpr std::string_view kLogNoAnswer =
    "[zivuzi-shell] The server did not answer within {} s; ending it";
inline constexpr std::string_view kLogPortTaken =
    "[zivuzi-shell] Another program answers on port {}; answers there are not our server's";
inline constexpr std::string_view kLogHung =
    "[zivuzi-shell] The server did not answer {} checks in a row; ending it";
inline constexpr std::string_view kLogPortFree =
    "[zivuzi-shell] The other program has left port {}; answers there are our server's";
// What went wrong, then the delay.
inline constexpr std::string_view kLogSupervisionFailed =
    "[zivuzi-shell] Keeping the server running failed: {}; starting it again {}";
// On standard error, when even handling a failure failed and supervision ends for this run.
inline constexpr std::string_view kLogSupervisionEnded =
    "[zivuzi-shell] Keeping the server running failed for this run: {}";
// How such a failure reads where a running server's end is told.
inline constexpr std::string_view kSupervisionFailedDescription = "its supervision failed: {}";

struct SupervisorSettings {
  LaunchSettings launch;
  shell::HttpClientFactory http_factory = shell::make_http_client;
  // The clock of the back-off; a steady one in the program.
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits that an end of the server or a stop cuts short.
  Sleeper sleep = sleep_for;
  // Each step of the server's life, from the supervisor's thread.
  std::function<void(const ServerReport&)> report;
  // Called once: when the server first answers, or when a start first fails, so that a release
  // whose server cannot start can still be replaced.
  std::function<void()> start_update_cycle;
  // The user's "restart the server now"; none: nobody can ask.
  std::shared_ptr<RestartRequest> restarts;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(SupervisorSettings settings, std::shared_ptr<ChildSlot> slot);

  // Starts the server and keeps it running until the slot is closed or `stop` is requested. A
  // stop request does not end the server; closing the slot does that. Called once, on an object
  // owned by a std::shared_ptr (the log writers hold on to it until they are done).
  //
  // A restart request stops the server in order (asked, forced after kStopGrace) and starts a new
  // one at once; while the supervisor waits between starts, it starts one at once. A restart is
  // no end of the server's: nothing is reported of the old one's end, and the back-off neither
  // counts it nor forgets what it has counted.
  void run(std::stop_token stop);

 private:
  // One server's life, or the handling of a failure during it; the delay before the next start
  // (nothing once the program is ending).
  std::optional<std::chrono::milliseconds> life_or_failure(bool again, const std::stop_token& stop);
  // One server's life, from its start to its end. Returns the delay before the next start, or
  // nothing once the program is ending.
  std::optional<std::chrono::milliseconds> one_life(bool again, std::stop_token stop);
  // After an exception on the supervisor's thread: ends the server it may have left, logs and
  // reports the failure, and returns the delay before the next start (nothing once the program
  // is ending).
  std::optional<std::chrono::milliseconds> after_failure(const std::string& what,
                                                         const std::stop_token& stop);
  // Probes during a start until our server answers, it ends, the start's time is up or the
  // program is ending; returns whether it answered. `port_taken`: another program answered on
  // the port before ours ran; it is cleared once that one is gone.
  bool wait_for_first_answer(bool& port_taken, const std::stop_token& stop);
  // Logs `log_pattern` with `what` and the delay, reports, and returns the delay.
  std::chrono::milliseconds failed_start(const ServerReport& report, std::string_view log_pattern,
                                         const std::string& what);
  // Joins the last server's log writer when it is done, else lets it finish by itself.
  void release_writer();
  // Answers the pending restart request during a server's life: stops that server in order and
  // returns the delay before the next start (none; nothing once the program is ending).
  std::optional<std::chrono::milliseconds> restart_now(const std::stop_token& stop);
  // Takes a pending restart request and logs it.
  bool take_restart();
  bool restart_pending();
  // Cuts a restartable wait short; called from the asking thread.
  void wake_for_restart();
  // Waits `duration`; false when cut short by an end of the server or by a stop, or, when
  // `restartable`, by a restart request.
  bool pause(std::chrono::milliseconds duration, bool restartable = false);
  // The wait of `delay` between two starts, restartable; after a start that failed for want of
  // the port, it ends early once the port is free.
  void wait_between_starts(std::chrono::milliseconds delay);
  // Waits, at most `limit`, until the current server's end arrives, and takes it.
  std::optional<ServerEnd> wait_for_end(std::chrono::milliseconds limit);
  std::optional<ServerEnd> take_end();
  bool has_end();
  void server_ended(std::uint64_t generation, const ServerEnd& end);
  void wake();
  bool ending(const std::stop_token& stop);
  bool probe(std::chrono::milliseconds limit);
  // The final answer's status, or nothing when no answer came.
  std::optional<int> probe_status_of_port(std::chrono::milliseconds limit);
  void log(const std::string& text);
  void start_update_cycle_once();
  std::string delay_text(std::chrono::milliseconds delay) const;

  SupervisorSettings settings_;
  std::shared_ptr<ChildSlot> slot_;
  std::string address_;
  std::filesystem::path log_file_;
  RestartBackoff backoff_;
  bool update_cycle_started_ = false;
  // The current server has been reported "Running".
  bool running_ = false;
  // The status of the current start's last answer that was not 2xx, if any.
  std::optional<int> last_error_status_;
  std::thread log_writer_;
  // The next start answers the user's request.
  bool restart_asked_ = false;
  // The last start failed because another program held the port.
  bool port_was_taken_ = false;

  std::mutex mutex_;
  std::uint64_t generation_ = 0;  // of the server started last
  std::optional<ServerEnd> end_;  // of that server, not yet taken
  bool writer_done_ = false;      // that server's log writer has told of its end
  std::stop_source wake_;         // requested to cut the current wait short
  bool stopping_ = false;
  bool restartable_wait_ = false;  // the current wait ends at a restart request
};

// Runs a supervisor on a thread of its own. Destroying the thread asks it to stop and waits; the
// program detaches it instead.
std::jthread start_supervisor(SupervisorSettings settings, std::shared_ptr<ChildSlot> slot);

}  // namespace zivuzi::server
