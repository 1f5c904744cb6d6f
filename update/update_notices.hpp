#pragma once
// What the user is told about updates: a found update, the answer to Check for Updates when no
// update waits, and a failed installation. Each goes out as a notification.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "update/update_cycle.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kAvailableTitle = "Update available";
inline constexpr std::string_view kAnswerTitle = "Kestrova Zivuzi";
inline constexpr std::string_view kFailedTitle = "Update failed";

inline constexpr std::string_view kAvailableText =
    "Kestrova Zivuzi {} is ready to install. Click here or choose \"Check for Updates\" to "
    "install it.";
// Where the system's package manager installs updates (the Debian package): nothing to click.
inline constexpr std::string_view kPackageManagerText =
    "Kestrova Zivuzi {} is available. Your system's package manager installs it with its next "
    "updates.";
inline constexpr std::string_view kUpToDateText = "Kestrova Zivuzi {} is up to date.";
inline constexpr std::string_view kNotCheckedText =
    "No update check has been made yet. Kestrova Zivuzi checks for updates once its printer "
    "server is up.";
// The answers to a failed check and the texts of a failed installation: a first sentence of what
// happened and what the user can do, then the technical detail on a line of its own
// (common/plain_text.hpp), as the log has it in full.
inline constexpr std::string_view kCheckErrorText =
    "The update check failed; choose \"Check for Updates\" to try again later.";
inline constexpr std::string_view kUnreachableText =
    "The update server could not be reached; check the internet connection and choose \"Check "
    "for Updates\" again.";
inline constexpr std::string_view kCertificateText =
    "The update server's certificate was refused, so nothing was checked; check the computer's "
    "date and any proxy or security software.";
inline constexpr std::string_view kNotJsonText =
    "The update server's answer was not an update description; choose \"Check for Updates\" to "
    "try again later.";
// The answer to a go-ahead for an update whose release was withdrawn since it was found.
inline constexpr std::string_view kWithdrawnText =
    "Kestrova Zivuzi {} is no longer offered and was not installed. Kestrova Zivuzi {} is up to "
    "date.";
inline constexpr std::string_view kInstallFailedText =
    "Kestrova Zivuzi {} could not be installed; Kestrova Zivuzi {} keeps running and tries again "
    "later.";
inline constexpr std::string_view kDownloadUnreachableText =
    "Kestrova Zivuzi {} could not be downloaded; check the internet connection. Kestrova Zivuzi "
    "{} keeps running and tries again later.";
inline constexpr std::string_view kSignatureText =
    "The update's signature does not match: it was not installed. Kestrova Zivuzi {} keeps "
    "running.";
// What a click on "Update available" does, for desktops that draw it as a button.
inline constexpr std::string_view kInstallLabel = "Install";

// The text of a failed check whose error is `detail` of kind `kind`.
std::string check_error_text(ErrorKind kind, std::string_view detail);
// The text of a failed installation of `version` while `current` runs.
std::string install_error_text(ErrorKind kind, std::string_view detail, std::string_view version,
                               std::string_view current);

struct UpdateNotice {
  std::string title;
  std::string text;
  // A click on it installs the update, as Check for Updates does, when the update it shows is
  // still the one that waits.
  bool click_installs = false;
  // The version it shows, which a click on it approves (click_installs only).
  std::string version;
};

// Turns the update cycle's outcomes and the user's Check for Updates into notices. Not
// thread-safe: the program calls it on the main thread only, where the cycle's reports are
// handed over.
class UpdateNotices {
 public:
  UpdateNotices(std::string current_version, std::function<void(UpdateNotice)> notify);

  // The update cycle has started (the server answered); until then no check can run.
  void cycle_started();

  // The user chose Check for Updates. Before the cycle has started this is answered at once;
  // afterwards the cycle's next outcome answers it, or the waiting update is installed.
  void check_requested();

  // One outcome of the cycle: "Update available" once per found version, and again as the answer
  // to Check for Updates (and to a click on another version's notice); the answer to Check for
  // Updates when the check ran on demand; "Update failed" after each failed installation and the
  // withdrawn release's answer (each follows a go-ahead of the user's).
  void report(const CycleReport& report);

  // The version of the found update that waits for the user's go-ahead, if one waits.
  const std::optional<std::string>& waiting_version() const { return waiting_version_; }

 private:
  std::string current_version_;
  std::function<void(UpdateNotice)> notify_;
  bool cycle_started_ = false;
  std::optional<std::string> waiting_version_;
  std::set<std::string> announced_;
};

}  // namespace zivuzi::update
