#pragma once
// The one shared holder of the running server's child record.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/child_process.hpp"
#include "zivuzi/supervision_timing.hpp"

namespace zivuzi::server {

// Set once a server's end has been written to the log, so that a program that ends right after
// stopping its server still has the server's last line.
class EndLatch {
 public:
  void set();
  // Waits at most `limit`; returns whether it was set.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Holds the record of the server that runs now. The supervisor stores each server it starts and
// drops the record once that server has ended; Quit, the end of the event loop and the update
// hand-off close the slot for good, after which nothing is stored again. Shared by reference
// (std::shared_ptr) between the supervisor, the menu handler and the exit handler. Its mutex is
// held only to store, take or signal the record, never across a wait.
class ChildSlot {
 public:
  // Stores `child` when the slot is open and empty; returns whether it did. A refused child is
  // handed back untouched through `child`. `logged`, when given, is set once the server's end is
  // in the log; a stop waits for it.
  bool store(std::unique_ptr<shell::ChildProcess>& child,
             std::shared_ptr<EndLatch> logged = nullptr);

  // Drops the record of a server that has ended (our end of its standard input goes with it).
  // Nothing happens once the slot is closed: the stop that closed it owns the record.
  void drop_ended();

  // Asks the stored server to stop by itself (the orderly request), leaving its record in the
  // slot until its end has been seen; nothing when the slot is empty or closed. Returns whether
  // there was one to ask.
  bool ask_current_to_stop();

  // Ends the stored server and its tree at once (forced), leaving its record in the slot until
  // its end has been seen; nothing when the slot is empty or closed. Returns whether there was
  // one to end.
  bool force_current();

  // Whether the stored server itself listens on TCP `port`; nothing when the slot is empty or
  // closed, or the platform cannot tell.
  std::optional<bool> current_listens_on(std::uint16_t port);

  // Closes the slot for good and stops the server it holds: the orderly request first, then, when
  // the server has not gone within kStopGrace, forced termination (result ignored) and at most
  // kGoneWait more, and up to kGoneWait for its end to reach the log. The waits are made without
  // the lock. Returns whether there was a server.
  bool close_and_stop();

  // Whether the slot has been closed: the program is ending (or handing over), so the server's
  // end is no news to the user and no new server may start.
  bool closed();

  // Closes the slot and lets the server in it, if any, outlive the program: the update hand-off
  // leaves it running for the installer to end, and nothing starts a new one.
  void let_server_outlive_program();

 private:
  std::mutex mutex_;
  std::unique_ptr<shell::ChildProcess> child_;
  std::shared_ptr<EndLatch> logged_;
  bool closed_ = false;
};

}  // namespace zivuzi::server
