#include "zivuzi/supervisor.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/log_time.hpp"
#include "config/data_files.hpp"
#include "shell/paths.hpp"
#include "shell/shared_log.hpp"
#include "zivuzi/status_monitor.hpp"

namespace zivuzi::server {

Supervisor::Supervisor(SupervisorSettings settings, std::shared_ptr<ChildSlot> slot)
    : settings_(std::move(settings)),
      slot_(std::move(slot)),
      address_(status_probe_address(settings_.launch.port)),
      log_file_(log_file(settings_.launch)) {
  if (!settings_.launch.data_dir_failed) {
    settings_.launch.data_dir_failed = [this, told = false](const std::string& reason) mutable {
      if (std::exchange(told, true)) return;
      settings_.launch.write_error(
          format(kDataDirFailedText, shell::path_to_text(settings_.launch.data_dir), reason));
    };
  }
}

void Supervisor::run(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.request_stop();
  });
  struct Listening {
    RestartRequest* restarts;
    ~Listening() {
      if (restarts) restarts->listen({});
    }
  } listening{settings_.restarts.get()};
  if (listening.restarts) listening.restarts->listen([this] { wake_for_restart(); });
  bool again = false;
  while (!ending(stop)) {
    const std::optional<std::chrono::milliseconds> delay = life_or_failure(again, stop);
    if (!delay || ending(stop)) break;
    again = true;
    if (delay->count() <= 0) continue;
    try {
      wait_between_starts(*delay);
    } catch (...) {
      // The sleeper itself failed: wait all the same, so that a failure never becomes a loop.
      std::this_thread::sleep_for(*delay);
    }
  }
  release_writer();
}

std::optional<std::chrono::milliseconds> Supervisor::life_or_failure(bool again,
                                                                     const std::stop_token& stop) {
  // A failure on this thread (a thread that cannot be started, memory) ends this server's life,
  // not the supervision: it is logged and told, and the next start follows after the delay.
  std::string failure = "unknown error";
  try {
    return one_life(again, stop);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  // Telling of the failure may fail the same way (memory): then it is said on standard error at
  // least, and the next start waits the back-off's longest delay.
  try {
    return after_failure(failure, stop);
  } catch (...) {
    settings_.launch.write_error(
        format(kLogSupervisionFailed, failure, delay_text(kRestartDelayCap)) + "\n");
    return kRestartDelayCap;
  }
}

std::optional<std::chrono::milliseconds> Supervisor::after_failure(const std::string& what,
                                                                   const std::stop_token& stop) {
  // Whatever runs is ended, so that no server runs unwatched, and its end awaited.
  if (slot_->force_current()) (void)wait_for_end(kGoneWait);
  if (ending(stop)) return std::nullopt;
  slot_->drop_ended();
  const bool was_running = std::exchange(running_, false);
  const auto delay = backoff_.next_delay(settings_.now(), std::nullopt);
  log(format(kLogSupervisionFailed, what, delay_text(delay)));
  if (was_running) {
    settings_.report(
        {ServerReport::Kind::kStopped, {}, format(kSupervisionFailedDescription, what), {}});
  } else {
    ServerReport report{ServerReport::Kind::kStartFailed, StartFailure::kSpawnFailed, what, {}};
    std::error_code ignored;
    report.log_exists = std::filesystem::exists(log_file_, ignored);
    settings_.report(report);
    start_update_cycle_once();
  }
  return delay;
}

bool Supervisor::wait_for_first_answer(bool& port_taken, const std::stop_token& stop) {
  const SteadyTime began = settings_.now();
  const auto allowed = kProbeAttempts * kProbePause;
  std::chrono::milliseconds retry = kProbeFirstRetry;
  for (;;) {
    const std::optional<int> status = probe_status_of_port(kProbeTimeLimit);
    // An answer that came after our server ended came from someone else.
    if (has_end() || ending(stop)) return false;
    if (port_taken) {
      // The other program's answers are not ours while ours has not bound. Once nobody answers
      // there, or ours listens there itself, it has left, and answers are ours from now on.
      const std::optional<bool> ours = slot_->current_listens_on(settings_.launch.port);
      if (!status || (ours && *ours)) {
        port_taken = false;
        log(format(kLogPortFree, settings_.launch.port));
      }
    }
    if (!port_taken && status && *status >= 200 && *status <= 299) return true;
    // Nobody at the port yet: soon again, a little later each time.
    std::chrono::milliseconds wait = kProbePause;
    if (!status) {
      wait = retry;
      retry = std::min(retry * 2, kProbePause);
    }
    if (settings_.now() - began + wait >= allowed) return false;
    if (!pause(wait, true)) return false;
  }
}

void Supervisor::release_writer() {
  if (!log_writer_.joinable()) return;
  bool done;
  {
    std::lock_guard lock(mutex_);
    done = writer_done_;
  }
  // A writer that has told of its end has nothing left to do. One that has not (a server that
  // would not die) ends by itself once that server's end has come.
  if (done) {
    log_writer_.join();
  } else {
    log_writer_.detach();
  }
}

std::optional<std::chrono::milliseconds> Supervisor::one_life(bool again, std::stop_token stop) {
  // A request made before this start (while the supervisor waited between starts, or while it
  // handled an end) is answered by it.
  if (take_restart()) restart_asked_ = true;
  ServerReport starting{ServerReport::Kind::kStarting, {}, {}, {}};
  starting.asked = std::exchange(restart_asked_, false);
  settings_.report(starting);
  if (again) log(std::string(kLogStartingAgain));

  release_writer();
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    end_.reset();
    writer_done_ = false;
  }
  std::weak_ptr<Supervisor> self = weak_from_this();
  // Once a server left behind by an earlier run has been ended, and before ours runs, whatever
  // answers on the port, with any status, is another program: while it holds the port, no answer
  // there is ours, and a server of ours that ends at once ended for want of it.
  bool port_taken = false;
  port_was_taken_ = false;
  LaunchResult launched = launch_server(
      settings_.launch, *slot_,
      [self, generation](const ServerEnd& end) {
        if (auto supervisor = self.lock()) supervisor->server_ended(generation, end);
      },
      [this, &port_taken] {
        port_taken = probe_status(settings_.http_factory, address_, kProbeTimeLimit).has_value();
        if (port_taken) log(format(kLogPortTaken, settings_.launch.port));
      });
  if (!launched.started) {
    if (ending(stop)) return std::nullopt;
    return failed_start(
        {ServerReport::Kind::kStartFailed, StartFailure::kSpawnFailed, launched.error, {}},
        kLogSpawnFailed, launched.error);
  }
  log_writer_ = std::move(launched.log_writer);

  last_error_status_.reset();
  running_ = false;
  const bool answered = wait_for_first_answer(port_taken, stop);
  if (ending(stop)) return std::nullopt;
  if (restart_pending()) return restart_now(stop);

  if (!answered) {
    std::optional<ServerEnd> end = take_end();
    port_was_taken_ = port_taken;
    if (end) {
      slot_->drop_ended();
      return failed_start({ServerReport::Kind::kStartFailed,
                           port_taken ? StartFailure::kPortTaken : StartFailure::kEndedEarly,
                           end_description(end->end), end->last_error_line},
                          kLogEndedEarly, end_fields(end->end));
    }
    // It runs but never answered: ours, yet of no use to anyone. End it and start again.
    log(format(
        kLogNoAnswer,
        std::chrono::duration_cast<std::chrono::seconds>(kProbeAttempts * kProbePause).count()));
    slot_->force_current();
    end = wait_for_end(kGoneWait);
    if (ending(stop)) return std::nullopt;
    slot_->drop_ended();
    // A server that answered with an error status is told as one, with the last status.
    const StartFailure failure = port_taken           ? StartFailure::kPortTaken
                                 : last_error_status_ ? StartFailure::kErrorStatus
                                                      : StartFailure::kNoAnswer;
    return failed_start(
        {ServerReport::Kind::kStartFailed,
         failure,
         failure == StartFailure::kErrorStatus ? std::to_string(*last_error_status_) : "",
         {}},
        kLogEndedEarly, end_fields(end ? end->end : std::nullopt));
  }

  settings_.report({ServerReport::Kind::kRunning, {}, {}, {}});
  running_ = true;
  start_update_cycle_once();
  const SteadyTime answering_since = settings_.now();
  int misses = 0;
  std::optional<ServerEnd> end;
  bool hung = false;
  while (!end) {
    if (pause(kLivenessPeriod, true)) {
      misses = probe(kLivenessTimeLimit) ? 0 : misses + 1;
    }
    if (ending(stop)) return std::nullopt;
    if (restart_pending()) return restart_now(stop);
    end = take_end();
    if (!end && misses >= kLivenessMisses) {
      log(format(kLogHung, kLivenessMisses));
      hung = true;
      slot_->force_current();
      end = wait_for_end(kStopGrace);
      if (ending(stop)) return std::nullopt;
      if (!end) end = ServerEnd{};
    }
  }
  slot_->drop_ended();
  running_ = false;
  const auto delay = backoff_.next_delay(settings_.now(), answering_since);
  log(format(kLogEnded, end_fields(end->end), delay_text(delay)));
  settings_.report({ServerReport::Kind::kStopped,
                    {},
                    hung ? std::string(kHungDescription) : end_description(end->end),
                    {}});
  return delay;
}

std::chrono::milliseconds Supervisor::failed_start(const ServerReport& report,
                                                   std::string_view log_pattern,
                                                   const std::string& what) {
  const auto delay = backoff_.next_delay(settings_.now(), std::nullopt);
  log(format(log_pattern, what, delay_text(delay)));
  ServerReport told = report;
  std::error_code ignored;
  told.log_exists = std::filesystem::exists(log_file_, ignored);
  settings_.report(told);
  start_update_cycle_once();
  return delay;
}

std::optional<std::chrono::milliseconds> Supervisor::restart_now(const std::stop_token& stop) {
  (void)take_restart();
  restart_asked_ = true;
  running_ = false;
  // The orderly stop, as at Quit: the request, then force when it has not gone within the grace.
  std::optional<ServerEnd> end = take_end();
  if (!end && slot_->ask_current_to_stop()) end = wait_for_end(kStopGrace);
  if (ending(stop)) return std::nullopt;
  if (!end && slot_->force_current()) end = wait_for_end(kGoneWait);
  if (ending(stop)) return std::nullopt;
  slot_->drop_ended();
  return std::chrono::milliseconds::zero();
}

bool Supervisor::take_restart() {
  if (!settings_.restarts || !settings_.restarts->take()) return false;
  log(std::string(kLogRestartAsked));
  return true;
}

bool Supervisor::restart_pending() { return settings_.restarts && settings_.restarts->pending(); }

void Supervisor::wake_for_restart() {
  std::lock_guard lock(mutex_);
  if (restartable_wait_) wake_.request_stop();
}

bool Supervisor::pause(std::chrono::milliseconds duration, bool restartable) {
  std::stop_token token;
  {
    std::lock_guard lock(mutex_);
    if (end_ || stopping_) return false;
    // A request made before this wait began ends it before it begins.
    if (restartable && restart_pending()) return false;
    // A wake-up whose end has been taken since is spent.
    if (wake_.stop_requested()) wake_ = std::stop_source();
    token = wake_.get_token();
    restartable_wait_ = restartable;
  }
  const bool slept = settings_.sleep(duration, token);
  std::lock_guard lock(mutex_);
  restartable_wait_ = false;
  return slept && !end_ && !stopping_ && !(restartable && restart_pending());
}

void Supervisor::wait_between_starts(std::chrono::milliseconds delay) {
  if (!port_was_taken_) {
    (void)pause(delay, true);
    return;
  }
  while (delay.count() > 0) {
    const std::chrono::milliseconds slice = std::min(delay, kPortFreeLook);
    if (!pause(slice, true)) return;
    delay -= slice;
    if (!probe_status(settings_.http_factory, address_, kProbeTimeLimit)) return;
  }
}

std::optional<ServerEnd> Supervisor::wait_for_end(std::chrono::milliseconds limit) {
  if (!has_end()) (void)pause(limit);
  return take_end();
}

std::optional<ServerEnd> Supervisor::take_end() {
  std::lock_guard lock(mutex_);
  return std::exchange(end_, std::nullopt);
}

bool Supervisor::has_end() {
  std::lock_guard lock(mutex_);
  return end_.has_value();
}

void Supervisor::server_ended(std::uint64_t generation, const ServerEnd& end) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  end_ = end;
  writer_done_ = true;
  wake_.request_stop();
}

bool Supervisor::ending(const std::stop_token& stop) {
  return stop.stop_requested() || slot_->closed();
}

std::optional<int> Supervisor::probe_status_of_port(std::chrono::milliseconds limit) {
  const std::optional<int> status = probe_status(settings_.http_factory, address_, limit);
  if (status && (*status < 200 || *status > 299)) last_error_status_ = status;
  return status;
}

bool Supervisor::probe(std::chrono::milliseconds limit) {
  const std::optional<int> status = probe_status_of_port(limit);
  return status && *status >= 200 && *status <= 299;
}

void Supervisor::log(const std::string& text) {
  const auto when = settings_.launch.clock();
  const std::string line = log_line(log_time(when), text);
  shell::SharedLog::at(log_file_)->append(when, line);
  if (settings_.launch.echo_line) settings_.launch.echo_line(line);
}

void Supervisor::start_update_cycle_once() {
  if (update_cycle_started_) return;
  update_cycle_started_ = true;
  if (settings_.start_update_cycle) settings_.start_update_cycle();
}

std::string Supervisor::delay_text(std::chrono::milliseconds delay) const {
  if (delay.count() <= 0) return "at once";
  return format("in {} s", std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

std::jthread start_supervisor(SupervisorSettings settings, std::shared_ptr<ChildSlot> slot) {
  auto write_error = settings.launch.write_error;
  auto supervisor = std::make_shared<Supervisor>(std::move(settings), std::move(slot));
  return std::jthread([supervisor, write_error](std::stop_token stop) {
    try {
      supervisor->run(stop);
    } catch (const std::exception& e) {
      // Not even the failure could be handled; the server, if one runs, stays in the slot for Quit.
      write_error(format(kLogSupervisionEnded, e.what()) + "\n");
    } catch (...) {
      write_error(format(kLogSupervisionEnded, "unknown error") + "\n");
    }
  });
}

}  // namespace zivuzi::server
