#pragma once
// Whether the program starts when this user signs in, through the platform's own switch, the one
// the system's start-up settings show and change too: the XDG autostart entry on Linux, the
// Startup setting of the Task Manager and the Settings app on Windows.

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace zivuzi::shell {

struct SignInStart {
  bool on = false;
  // An administrator decides for everyone on this machine: shown, never changed by the program.
  bool administrator_decides = false;
};

class SignInStartSwitch {
 public:
  virtual ~SignInStartSwitch() = default;
  // The switch as the system has it now.
  virtual Result<SignInStart> read() = 0;
  // Turns the start at sign-in on or off for this user; fails where an administrator decides.
  virtual Result<void> set(bool on) = 0;
};

struct SignInStartOptions {
  // The program to start: the user's own entry names it where nothing else does.
  std::filesystem::path executable;
  // The program's name: the Run value's name on Windows, the entry's Name on Linux.
  std::string name;
  // The entry's Comment (Linux).
  std::string comment;
  // The entry's file name without ".desktop" (Linux).
  std::string identifier;
  // Installed for the whole machine (the Windows Installer package): its start at sign-in is the
  // administrator's (Windows).
  bool machine_wide = false;
};

// This platform's switch.
std::unique_ptr<SignInStartSwitch> make_sign_in_start_switch(SignInStartOptions options);

}  // namespace zivuzi::shell
