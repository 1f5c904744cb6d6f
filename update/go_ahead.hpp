#pragma once
// Which click installs a waiting update. The user approves what the user saw: a click on Check
// for Updates approves the update that waits only when the click came after the update began to
// wait (before it, the click only asked for a check, or it approved an update the user had not
// been shown), and a click on an "Update available" notice approves the version that notice
// showed, and no other.
//
// "After" is one order: the clicks and the start of each wait go through one lock here, so each
// click comes either before the wait began (and is forgotten when it begins) or after it (and is
// held against the waiting version). Nothing else about the order of files, requests or log
// lines counts. Any thread may click; the update cycle begins, ends and asks.

#include <mutex>
#include <optional>
#include <string>

namespace zivuzi::update {

class GoAhead {
 public:
  // A click: on Check for Updates (no version) or on the notice that showed `shown_version`.
  // Made after its trigger file is written.
  void click(std::optional<std::string> shown_version = std::nullopt);

  // The update of `version` begins to wait for the user now: every click made so far only asked.
  void begin_wait(std::string version);
  // No update waits any more (installed, failed, withdrawn): clicks approve nothing.
  void end_wait();

  struct Answer {
    enum Kind {
      kNone,      // no click since the wait began (or since the last answer)
      kApproved,  // the go-ahead for the waiting version
      kOther,     // only clicks on the notice of another version: show the waiting one again
    } kind = kNone;
    std::string clicked_version;  // kOther: the version the clicked notice showed
  };
  // What the clicks since the wait began (or since the last answer) say; each click answers
  // once. A go-ahead outweighs clicks on other versions' notices.
  Answer take();

 private:
  std::mutex mutex_;
  std::optional<std::string> waiting_;  // the version whose wait began; none while none waits
  // What the clicks since the wait began, not yet answered, said.
  bool approved_ = false;
  std::optional<std::string> other_;
};

}  // namespace zivuzi::update
