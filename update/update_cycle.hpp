#pragma once
// The update cycle, run once per run after the server first answers: wait a little, ask the
// release feed once, and when a newer version exists wait for the user's go-ahead (the trigger
// file written by the tray's Check for Updates) before downloading and installing it. Every
// message goes as one line into the program's log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "update/update_description.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kUpdaterTag = "[zivuzi-updater]";
inline constexpr std::string_view kLogFileName = "zivuzi.log";
inline constexpr std::string_view kTriggerFileName = ".update-apply";

inline constexpr std::chrono::seconds kStartDelay{5};
inline constexpr std::chrono::seconds kPollInterval{2};

inline constexpr std::string_view kCheckingMessage = "Checking for updates (v{})...";
inline constexpr std::string_view kUnavailableMessage = "Updater not available: {}";
inline constexpr std::string_view kUpToDateMessage = "Up to date";
inline constexpr std::string_view kAvailableMessage = "Update available: v{} \u2192 v{}";
inline constexpr std::string_view kCheckFailedMessage = "Update check failed: {}";
inline constexpr std::string_view kWaitingMessage = "Waiting for user to trigger update...";
inline constexpr std::string_view kTriggeredMessage =
    "User triggered update, downloading and installing...";
inline constexpr std::string_view kInstalledMessage = "Update installed, restarting...";
inline constexpr std::string_view kInstallFailedMessage = "Failed to install update: {}";
// Instead of waiting for the go-ahead, where the system's package manager installs updates.
inline constexpr std::string_view kPackageManagerMessage =
    "The system's package manager installs v{} (apt upgrade or the software centre); Zivuzi "
    "downloads nothing";

// One release check: no update, a newer version, or the check's error.
using CheckResult = Result<std::optional<UpdateDescription>>;

// The file operations of the cycle. Errors never stop it.
struct UpdateCycleFiles {
  // Whether the path exists; any error counts as absence.
  std::function<bool(const std::filesystem::path&)> exists;
  // Deletes the file; errors (including absence) are ignored.
  std::function<void(const std::filesystem::path&)> remove;
  // Appends `line` (line feed included) in one write; a failure drops the line.
  std::function<void(const std::filesystem::path&, std::string_view line)> append;
};

struct UpdateCycleDeps {
  // The application data directory; empty when unknown (files relative to the working dir).
  std::filesystem::path data_dir;
  // The running version's text; empty when the configuration carries none.
  std::string current_version;
  // An installation that the system's package manager keeps current (config/installer_kind.hpp):
  // a found update is reported, not downloaded.
  bool updated_by_package_manager = false;
  // Obtains the updater from its settings and returns its check, or the updater's error.
  std::function<Result<std::function<CheckResult()>>()> obtain_updater;
  // Downloads, verifies and installs; a successful hand-off normally ends the process.
  std::function<Result<void>(const UpdateDescription&)> install;
  // Asks the shell to restart the program.
  std::function<void()> restart;
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits; returns false when the cycle is to stop (the program is ending).
  std::function<bool(std::chrono::milliseconds)> sleep;
  UpdateCycleFiles files;
};

// Runs the whole cycle on the calling thread.
void run_update_cycle(const UpdateCycleDeps& deps);

// The update log line: "HH:MM:SS [zivuzi-updater] <message>\n" in UTC.
std::string update_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// The real file operations (the log opened, appended to and closed per line).
UpdateCycleFiles real_update_cycle_files();

}  // namespace zivuzi::update
