// Which balloon a click on the Windows tray icon's balloon belongs to: sequences of the
// program's hand-overs and the system's notices, and the actions the clicks in them run.

#include "shell/balloon_clicks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zivuzi::shell {
namespace {

// Plays `script` against a BalloonClicks: an upper-case letter hands over a balloon of that
// name, 'x' says the system refused it, 's' shown, 'g' gone (timed out or hidden), 'f' the tray
// restarted, and 'c' a click. Gives what each click ran, one character a click: the balloon's
// name, or '-' for nothing.
std::string play(const std::string& script) {
  BalloonClicks clicks;
  std::string ran;
  for (const char step : script) {
    if (step >= 'A' && step <= 'Z') {
      clicks.handing_over([&ran, step] { ran += step; });
    } else if (step == 'x') {
      clicks.refused();
    } else if (step == 's') {
      clicks.shown();
    } else if (step == 'g') {
      clicks.gone();
    } else if (step == 'f') {
      clicks.forget();
    } else if (step == 'c') {
      const std::size_t before = ran.size();
      if (auto action = clicks.clicked()) action();
      if (ran.size() == before) ran += '-';
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
  }
  return ran;
}

TEST(BalloonClicks, AClickRunsOnlyTheActionOfABalloonKnownToBeTheOneOnScreen) {
  const struct {
    const char* script;
    const char* ran;
    const char* why;
  } cases[] = {
      {"Asc", "A", "the balloon on screen is clicked"},
      {"Ascc", "A-", "the balloon goes away with the click: its action runs once"},
      {"AsBcsc", "-B", "a click on A that arrives after B was handed over is not B's"},
      {"AsBgsc", "B", "A hidden for B: B's click still runs once B is shown"},
      {"Ac", "-", "no balloon is known to be on screen yet"},
      {"Asgc", "-", "a click after the balloon timed out may be for any earlier one"},
      {"ABscsc", "--", "two balloons handed over before one was shown: either may be on screen"},
      {"ABscscCsc", "--C", "after such a pair the next balloon's click runs again"},
      {"AsBxc", "-", "a refused balloon leaves no action for the one still on screen"},
      {"AsBxsc", "-", "nor does it run when a balloon is shown later"},
      {"AsBxCsc", "C", "a refusal leaves nothing behind that blocks the next balloon"},
      {"Asfc", "-", "the restarted tray took the balloon along"},
      {"AfBsc", "B", "after a restart of the tray the next balloon's click runs"},
      {"sc", "-", "a balloon shown that the program never handed over"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(play(c.script), c.ran) << c.script << ": " << c.why;
  }
}

}  // namespace
}  // namespace zivuzi::shell
