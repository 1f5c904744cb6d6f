#pragma once
// What the tray menu's entries do.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zivuzi::tray {

// The server's own page, opened by Open Zivuzi and by a second launch (no trailing slash).
inline constexpr std::string_view kLocalPageUrl = "http://localhost:9876";
// What Check for Updates writes into the update trigger (config::kUpdateTriggerFileName).
inline constexpr std::string_view kUpdateTriggerContent = "tray";

// What the menu handler acts through; the entry point passes the real ones, tests fakes.
struct MenuActions {
  // Hands an address to the desktop's default handler; errors are the opener's to drop.
  std::function<void(const std::string& url)> open_url;
  // Takes the server out of the child slot and terminates it (nothing when the slot is empty).
  std::function<void()> stop_server;
  // Takes the tray icon away so that none is left behind.
  std::function<void()> remove_tray;
  // Ends the process with this status at once; does not return in the program.
  std::function<void(int status)> end_process;
  // Tells the update cycle that the user chose Check for Updates, after the trigger file is
  // written; may be empty (no cycle runs).
  std::function<void()> update_check_requested = {};
  // Opens a file with the user's default handler for its type; errors are the opener's to drop.
  std::function<void(const std::filesystem::path& file)> open_file = {};
  // Asks for the server to be restarted at once; returns without waiting.
  std::function<void()> restart_server = {};
  // Turns the start at sign-in over.
  std::function<void()> toggle_start_at_sign_in = {};
};

// Called on the main thread with the chosen entry's id:
//   open_zivuzi     opens kLocalPageUrl
//   open_dashboard  opens `dashboard_url`
//   show_log        opens `data_dir`/zivuzi.log (made absolute) with open_file
//   restart_server  calls restart_server
//   start_at_sign_in  calls toggle_start_at_sign_in
//   check_updates   writes "tray" to `data_dir`/.update-apply (relative to the working directory
//                   when `data_dir` is empty), errors ignored, then calls update_check_requested
//   quit            stops the server, removes the tray icon and ends the process with status 0
// Any other id does nothing.
class MenuHandler {
 public:
  MenuHandler(std::filesystem::path data_dir, std::string dashboard_url, MenuActions actions);

  void operator()(std::string_view id) const;

 private:
  std::filesystem::path data_dir_;
  std::string dashboard_url_;
  MenuActions actions_;
};

// Writes the update trigger file: created if absent, truncated if present. Errors are ignored.
void write_update_trigger(const std::filesystem::path& data_dir);

}  // namespace zivuzi::tray
