#pragma once
// Collecting a child's server events in tests, with a bound on the wait: a child that does not
// end in time is killed, so that a fault fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/child_process.hpp"

namespace zivuzi::testing {

// Bytes as lower-case hexadecimal, the form in which tests hand raw output to the child helper.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

struct CollectedEvents {
  std::vector<shell::ServerEvent> events;
  bool timed_out = false;

  std::vector<std::string> stdout_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : events) {
      if (auto* line = std::get_if<shell::StdoutLine>(&e)) lines.push_back(line->bytes);
    }
    return lines;
  }
  std::vector<std::string> stderr_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : events) {
      if (auto* line = std::get_if<shell::StderrLine>(&e)) lines.push_back(line->bytes);
    }
    return lines;
  }
  std::string stdout_text() const {
    std::string text;
    for (const auto& line : stdout_lines()) text += line;
    return text;
  }
};

// Runs `on_event` for every event until the queue closes. When that takes longer than `limit`,
// the child is killed and the result says so.
template <class OnEvent>
bool drain_events(shell::SpawnedChild& spawned, OnEvent on_event,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_for(lock, limit, [&] { return done; })) {
      timed_out = true;
      (void)spawned.child->terminate();
    }
  });
  while (auto event = spawned.events->pop()) on_event(std::move(*event));
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
  return !timed_out;
}

inline CollectedEvents collect_events(shell::SpawnedChild& spawned,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  CollectedEvents collected;
  collected.timed_out = !drain_events(
      spawned, [&](shell::ServerEvent e) { collected.events.push_back(std::move(e)); }, limit);
  return collected;
}

}  // namespace zivuzi::testing
