#pragma once
// The one shared holder of the running server's child record.

#include <chrono>
#include <memory>
#include <mutex>

#include "shell/child_process.hpp"

namespace zivuzi::server {

// Filled at most once by the launch; emptied, and its process terminated, by whichever of Quit
// and the end of the event loop comes first. Shared by reference (std::shared_ptr) between the
// start-up code, the menu handler and the exit handler. Its mutex is held only to store the
// record or to take it out and terminate it, never across a wait.
class ChildSlot {
 public:
  static constexpr std::chrono::milliseconds kGoneWait{2000};

  // Stores `child` when the slot has never held one; returns whether it did. A refused child is
  // handed back untouched through `child`.
  bool store(std::unique_ptr<shell::ChildProcess>& child);

  // Takes the record out and terminates its process; the result of the termination is
  // ignored. Then waits, without the lock and at most kGoneWait, until the process is gone.
  // Returns whether there was a record. Later calls find the slot empty.
  bool take_and_terminate();

  // Whether a record was stored and has been taken out again: the program has ended its server
  // (or is ending it), so the server's end is no news to the user.
  bool emptied();
  // Lets the server in the slot, if any, outlive the program: the update hand-off leaves it
  // running for the installer to end. The record stays in the slot.
  void let_server_outlive_program();

 private:
  std::mutex mutex_;
  std::unique_ptr<shell::ChildProcess> child_;
  bool filled_once_ = false;
};

}  // namespace zivuzi::server
