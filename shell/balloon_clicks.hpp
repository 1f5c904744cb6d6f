#pragma once
// Which action a click on the Windows tray icon's balloon runs. The system says that "the
// balloon" was clicked, never which one, and the program may hand a new balloon over while the
// user is clicking the one on screen. The icon's notices come from the system in the order it
// makes them: a balloon is first shown, then clicked, timed out or hidden. So a click belongs to
// the newest balloon only when the newest balloon's "shown" notice came before it, and that
// notice can have been for no other balloon. Everything else is a click on an older balloon (or
// one nobody can tell apart from it) and runs nothing.
//
// Time stamps do not settle it: the click notice carries none of its own, and the system may
// deliver its notices as sent rather than posted messages, for which the message time is that
// of some earlier, unrelated message.
//
// Platform-neutral, so that the decision is tested everywhere; main thread only.

#include <functional>

namespace zivuzi::shell {

class BalloonClicks {
 public:
  // A new balloon, whose click runs `action`, is about to be handed to the system. Call it
  // before handing it over: the system may show it (and say so) before the call returns. From
  // here on, until the system shows a balloon, a click is for an older one.
  void handing_over(std::function<void()> action);

  // The system refused the balloon just announced with handing_over: it will never be shown,
  // and a click on a balloon still on screen runs nothing.
  void refused();

  // The system shows one of the icon's balloons. It is the newest one when exactly one balloon
  // was handed over since the last such notice; otherwise nobody can say which one it is, and
  // its click runs nothing.
  void shown();

  // The balloon on screen went away without a click (timed out, closed or hidden). A click that
  // comes later (from a list of past notifications, say) may be for any earlier balloon.
  void gone();

  // A balloon was clicked: the action to run, or an empty one when the click cannot be told to
  // be the newest balloon's. The balloon goes away with the click, so an action runs once.
  std::function<void()> clicked();

  // The system's tray went away with every balloon on it (the shell restarted).
  void forget();

 private:
  std::function<void()> action_;  // the newest balloon's
  int unshown_ = 0;               // balloons handed over since the last "shown" notice
  bool on_screen_ = false;        // the newest balloon is known to be the one on screen
};

}  // namespace zivuzi::shell
