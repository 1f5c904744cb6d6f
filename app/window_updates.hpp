#pragma once
// A window onto a service that checks the feed for the machine (the Windows Installer package's):
// the service's find is told to the user as this program's own would be, and this program's own
// cycle, which checks only when asked, installs it on the user's go-ahead.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "update/update_cycle.hpp"
#include "update/update_notices.hpp"

namespace zivuzi::app {

// Not thread-safe: the program calls it on the main thread, where the service's states and the
// cycle's reports are handed over.
class WindowUpdates {
 public:
  // `notices` tells the user; `give_go_ahead` gives the go-ahead for a version again (writes the
  // trigger file, then clicks for it).
  WindowUpdates(std::shared_ptr<update::UpdateNotices> notices,
                std::function<void(const std::string& version)> give_go_ahead);

  // The service's state names `found` as the update that waits (nothing: none waits). A new
  // version is announced once, as a find nobody asked for; none clears what the notices hold,
  // unless this program's own cycle has an update waiting.
  void service_found(const std::optional<std::string>& found);

  // Check for Updates in the window, or the click on the notice that showed `shown`. Unless this
  // program's cycle has an update waiting (then the click is its go-ahead, as always), the click
  // approves the version it showed, or else the one the service found; the cycle's check, which
  // the click asks for, confirms it first.
  void clicked(const std::optional<std::string>& shown);

  // One outcome of this program's cycle. True when it is taken care of here: the check found the
  // approved version and its wait began, so the go-ahead is given again for it and the notices are
  // not told (the user is not asked twice). Otherwise the approval is spent and the notices are
  // to be told as usual.
  bool cycle_reported(const update::CycleReport& report);

 private:
  std::shared_ptr<update::UpdateNotices> notices_;
  std::function<void(const std::string&)> give_go_ahead_;
  std::optional<std::string> found_;
  std::optional<std::string> approved_;
  bool own_waiting_ = false;
};

}  // namespace zivuzi::app
