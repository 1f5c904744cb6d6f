/*
 * Feeds statuses and a waiting update's version to the tooltip and compares, in order, the texts
 * it passes to its callback.
 */
#include "tray/tray_tooltip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/menu_model.hpp"

namespace zivuzi::tray {
namespace {

using ::testing::ElementsAre;

TEST(TrayTooltip, FollowsTheStatusAndTheWaitingUpdateAndShowsOnlyChanges) {
  std::vector<std::string> shown;
  TrayTooltip tooltip([&](const std::string& text) { shown.push_back(text); });
  tooltip.set_status(kStatusStarting);
  // Repeating the status must not call back: the seven calls here give only six texts.
  tooltip.set_status(kStatusStarting);
  tooltip.set_status(kStatusRunning);
  tooltip.set_waiting_update("1.5.0");
  // The waiting update outlives a change of status, and only std::nullopt takes its part off the
  // text again.
  tooltip.set_status(kStatusStopped);
  tooltip.set_waiting_update(std::nullopt);
  tooltip.set_status(kStatusFailed);
  EXPECT_THAT(
      shown,
      ElementsAre("Kestrova Zivuzi \u2013 Starting...", "Kestrova Zivuzi \u2013 Running",
                  "Kestrova Zivuzi \u2013 Running \u2013 Update 1.5.0 ready",
                  "Kestrova Zivuzi \u2013 Stopped \u2013 Update 1.5.0 ready",
                  "Kestrova Zivuzi \u2013 Stopped", "Kestrova Zivuzi \u2013 Failed to start"));
}

}  // namespace
}  // namespace zivuzi::tray
