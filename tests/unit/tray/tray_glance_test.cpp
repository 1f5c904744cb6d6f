/*
 * Checks how the server's state and a waiting update are folded into one picture, and that
 * TrayGlance calls back only when that picture changes. It remembers both inputs, so either may
 * change alone.
 */
#include "tray/tray_glance.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zivuzi::tray {
namespace {

using shell::TrayState;

TEST(TrayGlance, TheServersTroubleComesBeforeAWaitingUpdate) {
  struct Case {
    TrayState server;
    bool update_waiting;
    TrayState shown;
  };
  // The update picture wins in one case out of six: the server runs and an update waits.
  const Case cases[] = {
      {TrayState::kStarting, false, TrayState::kStarting},
      {TrayState::kStarting, true, TrayState::kStarting},
      {TrayState::kRunning, false, TrayState::kRunning},
      {TrayState::kRunning, true, TrayState::kUpdate},
      {TrayState::kAttention, false, TrayState::kAttention},
      {TrayState::kAttention, true, TrayState::kAttention},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glance_state(c.server, c.update_waiting), c.shown)
        << static_cast<int>(c.server) << " " << c.update_waiting;
  }
}

TEST(TrayGlance, ShowsEachChangeOnceStartingFromTheStartingPicture) {
  std::vector<TrayState> shown;
  TrayGlance glance([&](TrayState state) { shown.push_back(state); });
  glance.set_server(TrayState::kStarting);  // what the tray was built with: nothing to show
  glance.set_server(TrayState::kRunning);
  glance.set_update_waiting(true);
  glance.set_update_waiting(true);
  glance.set_server(TrayState::kAttention);  // the server stopped while the update waits
  glance.set_server(TrayState::kAttention);
  glance.set_server(TrayState::kRunning);
  glance.set_update_waiting(false);
  // Eight calls give five pictures: the first call and the two repeats change nothing, and the
  // update picture returns once the server runs again.
  EXPECT_EQ(shown,
            (std::vector<TrayState>{TrayState::kRunning, TrayState::kUpdate, TrayState::kAttention,
                                    TrayState::kUpdate, TrayState::kRunning}));
}

}  // namespace
}  // namespace zivuzi::tray
