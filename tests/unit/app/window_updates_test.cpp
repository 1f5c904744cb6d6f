#include "app/window_updates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zivuzi::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using update::CheckReason;
using update::CycleOutcome;
using update::CycleReport;

// A window with real notices, recording what the user is shown and the go-aheads given again.
struct Window {
  std::vector<std::string> shown;  // "<title>: <text>", with the version a click approves
  std::vector<std::string> go_aheads;
  std::shared_ptr<update::UpdateNotices> notices =
      std::make_shared<update::UpdateNotices>("1.4.0", [this](update::UpdateNotice notice) {
        shown.push_back(notice.title + (notice.click_installs ? " [" + notice.version + "]" : ""));
      });
  WindowUpdates updates{notices, [this](const std::string& v) { go_aheads.push_back(v); }};

  // What the program does with an outcome of its cycle.
  void cycle(CycleOutcome outcome, std::string detail = {}) {
    const CycleReport report{outcome, CheckReason::kOnDemand, std::move(detail)};
    if (!updates.cycle_reported(report)) notices->report(report);
  }
  Window() { notices->cycle_started(); }
};

TEST(WindowUpdates, TheServicesFindIsShownOnceAndClearedWhenItGoes) {
  Window window;
  window.updates.service_found("1.5.0");
  window.updates.service_found("1.5.0");  // every state names it again
  EXPECT_THAT(window.shown, ElementsAre("Update available [1.5.0]"));
  EXPECT_EQ(window.notices->waiting_version(), "1.5.0");
  window.updates.service_found(std::nullopt);
  EXPECT_FALSE(window.notices->waiting_version().has_value());
  window.updates.service_found("1.5.0");  // found again: old news
  window.updates.service_found("1.6.0");
  EXPECT_THAT(window.shown, ElementsAre("Update available [1.5.0]", "Update available [1.6.0]"));
  EXPECT_THAT(window.go_aheads, IsEmpty());
}

// The click approves what the service found; the window's check confirms it, then it installs
// without asking the user again. Anything else the check says is told as usual.
TEST(WindowUpdates, AClickInstallsTheServicesFindOnceTheWindowsCheckFindsIt) {
  struct Case {
    std::string name;
    std::optional<std::string> shown;  // the notice clicked; nothing: Check for Updates
    CycleOutcome outcome;
    std::string detail;
    std::vector<std::string> go_aheads;
    std::vector<std::string> shown_after;  // what the user is shown after the click
  };
  const std::vector<Case> cases = {
      {"menu, same version", std::nullopt, CycleOutcome::kUpdateAvailable, "1.5.0", {"1.5.0"}, {}},
      {"notice, same version", "1.5.0", CycleOutcome::kUpdateAvailable, "1.5.0", {"1.5.0"}, {}},
      {"another version waits for its own go-ahead",
       std::nullopt,
       CycleOutcome::kUpdateAvailable,
       "1.6.0",
       {},
       {"Update available [1.6.0]"}},
      {"an old notice approves only its own version",
       "1.3.9",
       CycleOutcome::kUpdateAvailable,
       "1.5.0",
       {},
       {"Update available [1.5.0]"}},
      {"withdrawn meanwhile", std::nullopt, CycleOutcome::kUpToDate, "", {}, {"Kestrova Zivuzi"}},
      {"the check failed",
       std::nullopt,
       CycleOutcome::kCheckFailed,
       "no feed",
       {},
       {"Kestrova Zivuzi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    window.updates.service_found("1.5.0");
    window.shown.clear();
    window.updates.clicked(c.shown);
    window.cycle(c.outcome, c.detail);
    EXPECT_EQ(window.go_aheads, c.go_aheads);
    EXPECT_EQ(window.shown, c.shown_after);
  }
}

TEST(WindowUpdates, AnApprovalIsSpentByTheCheckItAskedFor) {
  Window window;
  window.updates.service_found("1.5.0");
  window.updates.clicked(std::nullopt);
  window.cycle(CycleOutcome::kUpToDate);
  // A later find of the same version by a check nobody approved waits for its go-ahead.
  window.cycle(CycleOutcome::kUpdateAvailable, "1.5.0");
  EXPECT_THAT(window.go_aheads, IsEmpty());
  // While the window's own update waits, a click is its go-ahead as always, and the service's
  // state without a find leaves it waiting.
  window.updates.clicked(std::nullopt);
  window.updates.service_found(std::nullopt);
  EXPECT_EQ(window.notices->waiting_version(), "1.5.0");
  window.cycle(CycleOutcome::kUpdateAvailable, "1.5.0");
  EXPECT_THAT(window.go_aheads, IsEmpty());
  // Without any find of the service's, a click only asks.
  Window fresh;
  fresh.updates.clicked(std::nullopt);
  fresh.cycle(CycleOutcome::kUpdateAvailable, "1.5.0");
  EXPECT_THAT(fresh.go_aheads, IsEmpty());
  EXPECT_THAT(fresh.shown, ElementsAre("Update available [1.5.0]"));
}

}  // namespace
}  // namespace zivuzi::app
