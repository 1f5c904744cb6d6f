#pragma once
// The "Start at Sign-in" entry: a check item that shows the platform's switch as the system has
// it, read afresh at each opening of the menu, and turns it over when chosen.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_shell.hpp"
#include "shell/sign_in_start.hpp"

namespace zivuzi::tray {

// What the user is told (a notification, and the log) when the switch could not be changed;
// "on" or "off" fills the first place, the system's reason the second.
inline constexpr std::string_view kSignInStartNotChangedTitle = "Start at Sign-in not changed";
inline constexpr std::string_view kSignInStartNotChangedText =
    "Start at sign-in could not be turned {}: {}";
// In the log, once, when the switch cannot be read.
inline constexpr std::string_view kSignInStartUnreadable =
    "[zivuzi-shell] Whether the program starts at sign-in cannot be read: {}";

class SignInStartItem {
 public:
  struct Outputs {
    // A line for the log.
    std::function<void(const std::string& line)> log;
    // A notification with this title and text.
    std::function<void(std::string title, std::string text)> notify;
  };

  SignInStartItem(std::shared_ptr<shell::SignInStartSwitch> on_off, Outputs outputs);

  // Reads the switch; the state to build the menu with (off when it cannot be read).
  shell::SignInStart read_now();
  // The entry in the built menu, which the next calls change.
  void attach(std::shared_ptr<shell::MenuItem> item);
  // Reads the switch afresh and shows it: the check mark, greyed out where the administrator
  // decides. Main thread.
  void refresh();
  // The user chose the entry: turns the switch over, then shows what the system has now. Where
  // the switch could not be changed, the user is told why. Main thread.
  void toggle();

 private:
  void show(const shell::SignInStart& state);

  std::shared_ptr<shell::SignInStartSwitch> switch_;
  Outputs outputs_;
  std::shared_ptr<shell::MenuItem> item_;
  shell::SignInStart shown_;
  bool unreadable_told_ = false;
};

}  // namespace zivuzi::tray
