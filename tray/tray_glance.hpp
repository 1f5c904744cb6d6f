#pragma once
// The tray picture's state: what the server is doing, and whether an update waits for the
// user's go-ahead. The server's trouble comes first: the update mark shows only over a running
// server.

#include <functional>

#include "shell/tray_images.hpp"

namespace zivuzi::tray {

// The picture for the server's state `server` (kStarting, kRunning or kAttention) with an update
// waiting or not.
shell::TrayState glance_state(shell::TrayState server, bool update_waiting);

// Keeps both parts and shows the picture whenever it changes. Not thread-safe: the program
// changes it on the main thread, like the tooltip. The tray is built showing kStarting.
class TrayGlance {
 public:
  explicit TrayGlance(std::function<void(shell::TrayState)> show);

  void set_server(shell::TrayState server);
  void set_update_waiting(bool waiting);

 private:
  void show_if_changed();

  std::function<void(shell::TrayState)> show_;
  shell::TrayState server_ = shell::TrayState::kStarting;
  bool update_waiting_ = false;
  shell::TrayState shown_ = shell::TrayState::kStarting;
};

}  // namespace zivuzi::tray
