#pragma once
// The start at sign-in of Linux desktops: XDG autostart entries. The user's folder
// ($XDG_CONFIG_HOME/autostart) comes before the system's ($XDG_CONFIG_DIRS, each with
// /autostart), and an entry there replaces the system's entry of the same name; Hidden=true (or
// GNOME's X-GNOME-Autostart-enabled=false) turns an entry off. The package installs its entry in
// the system's folder; a user turns it off with an entry of their own that hides it, as the
// desktops' start-up settings do, and dpkg never touches that one.

#include <filesystem>
#include <string>
#include <vector>

#include "shell/sign_in_start.hpp"

namespace zivuzi::shell {

struct AutostartDirs {
  std::filesystem::path user;
  std::vector<std::filesystem::path> system;  // most important first
};

// The folders as the environment names them: XDG_CONFIG_HOME (else HOME/.config) and
// XDG_CONFIG_DIRS (else /etc/xdg), each joined with "autostart"; relative paths are skipped.
AutostartDirs autostart_dirs(const char* config_home, const char* home, const char* config_dirs);

// The value of `key` in the [Desktop Entry] group of `text`; empty when it has none.
std::string desktop_entry_value(const std::string& text, const std::string& key);

// `text` with `key` set to `value` in its [Desktop Entry] group: the key's lines replaced, or a
// line added at the group's end (and the group made when there is none).
std::string with_desktop_entry_value(const std::string& text, const std::string& key,
                                     const std::string& value);

// `path` as one argument of a desktop entry's Exec key, quoted and escaped where it needs to be,
// so that no character of the path can act as anything but part of it. Fails for a path with a
// line break, which no entry can hold.
Result<std::string> desktop_exec_argument(const std::filesystem::path& path);

// The switch over the entry `options.identifier`.desktop in `dirs`.
class XdgAutostart final : public SignInStartSwitch {
 public:
  XdgAutostart(AutostartDirs dirs, SignInStartOptions options);

  // On while the entry that counts (the user's, else the first system one) exists and is not
  // turned off. Never the administrator's: the user's own entry always counts first.
  Result<SignInStart> read() override;
  // On: the user's entry goes when it only hid the system's, else it is turned on; where that
  // leaves no entry that is on (no package, or one the administrator turned off), the user gets
  // an entry of their own. Off: the user's entry is turned off (Hidden=true), or goes when it is
  // the program's own and nothing else would start it; with none, one that hides the system's is
  // written.
  Result<void> set(bool on) override;

 private:
  std::filesystem::path user_file() const;
  // The first system entry that exists; empty when there is none.
  std::filesystem::path system_file() const;
  // The entry the program writes: `hidden` to turn off a system entry.
  Result<std::string> own_entry(bool hidden) const;

  AutostartDirs dirs_;
  SignInStartOptions options_;
};

}  // namespace zivuzi::shell
