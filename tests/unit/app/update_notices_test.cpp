/*
 * Runs scripted update events through an UpdateNotices object and checks the exact notices it
 * passes to its callback. Each table row holds a list of steps and the strings they must produce;
 * the loop turns every step into one call, collects the notices as flat strings and compares the
 * two lists at the end. Because the whole lists are compared, a missing, extra or reordered notice
 * fails the row, and an empty list asserts silence.
 */
#include "update/update_notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace zivuzi::update {
namespace {

// Empty tag: the step carries no data, its type alone selects the check_requested() call in the
// loop.
struct CheckClicked {};
struct CycleStarted {};
using Step = std::variant<CheckClicked, CycleStarted, CycleReport>;

struct Case {
  const char* name;
  // Order matters, since what a report produces depends on the steps before it: the same 1.5.0
  // offer is announced the first time and stays silent when a periodic check repeats it.
  std::vector<Step> steps;
  std::vector<std::string> notices;  // "title: text", "(click installs)" appended when it does
};

TEST(UpdateNotices, TellTheUserWhatTheCycleFoundAndAnswerCheckForUpdates) {
  // Shared by the rows that offer 1.5.0. The version is part of the text, so the row that goes on
  // to 1.6.0 spells out its own string. The suffix is added by the test's callback and is not in
  // the notice text.
  const std::string available =
      "Update available: Kestrova Zivuzi 1.5.0 is ready to install. Click here or choose \"Check "
      "for Updates\" to install it. (click installs)";
  const std::string not_checked =
      "Kestrova Zivuzi: No update check has been made yet. Kestrova Zivuzi checks for updates "
      "once its printer server is up.";
  // Has no click suffix, so a row using it also asserts that click_installs is false.
  const std::string by_package_manager =
      "Update available: Kestrova Zivuzi 1.5.0 is available. Your system's package manager "
      "installs it with its next updates.";
  // The third field of a report holds a version for offers and withdrawals but the error text for
  // failures. In the last row the second failure carries only "No space left on device", yet its
  // notice names 1.5.0, so that version has to be remembered from the preceding offer. The first
  // failure differs by its kSignature kind, which selects the signature sentence instead. In the
  // withdrawal row, kWithdrawn must clear the memory of 1.5.0, or the periodic offer after it
  // would be silent.
  const Case cases[] = {
      {"found where the package manager installs: told once, nothing to click",
       {CycleStarted{},
        CycleReport{CycleOutcome::kUpdateByPackageManager, CheckReason::kStart, "1.5.0"},
        CycleReport{CycleOutcome::kUpdateByPackageManager, CheckReason::kPeriodic, "1.5.0"}},
       {by_package_manager}},
      {"found where the package manager installs, asked again: that is the answer",
       {CycleStarted{},
        CycleReport{CycleOutcome::kUpdateByPackageManager, CheckReason::kStart, "1.5.0"},
        CycleReport{CycleOutcome::kUpdateByPackageManager, CheckReason::kOnDemand, "1.5.0"}},
       {by_package_manager, by_package_manager}},
      {"found at start",
       {CycleStarted{}, CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kStart, "1.5.0"}},
       {available}},
      {"found again later: told once",
       {CycleStarted{}, CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kStart, "1.5.0"},
        CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kPeriodic, "1.5.0"}},
       {available}},
      {"found again on demand: that is the answer",
       {CycleStarted{}, CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kStart, "1.5.0"},
        CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kOnDemand, "1.5.0"}},
       {available, available}},
      {"a newer one found later is news",
       {CycleStarted{}, CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kStart, "1.5.0"},
        CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kPeriodic, "1.6.0"}},
       {available,
        "Update available: Kestrova Zivuzi 1.6.0 is ready to install. Click here or choose "
        "\"Check for Updates\" to install it. (click installs)"}},
      {"Check for Updates before the server is up",
       {CheckClicked{}, CheckClicked{}},
       {not_checked, not_checked}},
      {"Check for Updates once the cycle runs waits for its answer",
       {CycleStarted{}, CheckClicked{}},
       {}},
      {"up to date on demand",
       {CycleStarted{}, CycleReport{CycleOutcome::kUpToDate, CheckReason::kOnDemand, ""}},
       {"Kestrova Zivuzi: Kestrova Zivuzi 1.4.0 is up to date."}},
      {"up to date at start or later: nobody asked",
       {CycleStarted{}, CycleReport{CycleOutcome::kUpToDate, CheckReason::kStart, ""},
        CycleReport{CycleOutcome::kUpToDate, CheckReason::kPeriodic, ""}},
       {}},
      {"the check fails on demand",
       {CycleStarted{}, CycleReport{CycleOutcome::kCheckFailed, CheckReason::kOnDemand,
                                    "no data received for 60 seconds"}},
       {"Kestrova Zivuzi: The update check failed; choose \"Check for Updates\" to try again "
        "later.\nno data received for 60 seconds"}},
      {"no updater, on demand",
       {CycleStarted{},
        CycleReport{CycleOutcome::kUpdaterUnavailable, CheckReason::kOnDemand, "bad endpoint"}},
       {"Kestrova Zivuzi: The update check failed; choose \"Check for Updates\" to try again "
        "later.\nbad endpoint"}},
      {"a failed check nobody asked for",
       {CycleStarted{}, CycleReport{CycleOutcome::kCheckFailed, CheckReason::kStart, "x"}},
       {}},
      {"withdrawn before the go-ahead: the answer says so, and it is news if offered again",
       {CycleStarted{}, CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kStart, "1.5.0"},
        CycleReport{CycleOutcome::kWithdrawn, CheckReason::kOnDemand, "1.5.0"},
        CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kPeriodic, "1.5.0"}},
       {available,
        "Kestrova Zivuzi: Kestrova Zivuzi 1.5.0 is no longer offered and was not installed. "
        "Kestrova Zivuzi 1.4.0 is up to date.",
        available}},
      {"the installation fails, each time",
       {CycleStarted{}, CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kStart, "1.5.0"},
        CycleReport{CycleOutcome::kInstallFailed, CheckReason::kStart,
                    "The signature verification failed", ErrorKind::kSignature},
        CycleReport{CycleOutcome::kUpdateAvailable, CheckReason::kOnDemand, "1.5.0"},
        CycleReport{CycleOutcome::kInstallFailed, CheckReason::kOnDemand,
                    "No space left on device"}},
       {available,
        "Update failed: The update's signature does not match: it was not installed. Kestrova "
        "Zivuzi 1.4.0 keeps running.\nThe signature verification failed",
        available,
        "Update failed: Kestrova Zivuzi 1.5.0 could not be installed; Kestrova Zivuzi 1.4.0 keeps "
        "running and tries again later.\nNo space left on device"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    // Declared before the object whose callback captures it by reference, so it is destroyed after
    // that object.
    std::vector<std::string> notices;
    // A new object for each row keeps one row's announced versions from silencing the next. 1.4.0
    // is the running version that the "is up to date" and "keeps running" texts quote.
    UpdateNotices told("1.4.0", [&](UpdateNotice n) {
      notices.push_back(n.title + ": " + n.text + (n.click_installs ? " (click installs)" : ""));
    });
    for (const Step& step : c.steps) {
      if (std::holds_alternative<CheckClicked>(step)) {
        told.check_requested();
      } else if (std::holds_alternative<CycleStarted>(step)) {
        told.cycle_started();
      } else {
        // Only CycleReport is left here. A new alternative in Step needs its own branch above,
        // otherwise std::get throws std::bad_variant_access.
        told.report(std::get<CycleReport>(step));
      }
    }
    // Non-fatal, so the remaining rows still run after a mismatch. Every notice must have reached
    // the callback by this point to be counted.
    EXPECT_EQ(notices, c.notices);
  }
}

}  // namespace
}  // namespace zivuzi::update
