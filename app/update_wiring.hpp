#pragma once
// What the tray's wiring and the service's share around the update cycle: the feed's check
// through the updater, the clocks, the files and the installation id, so that every role asks
// the feed the same way and only what it does with the answer differs.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "update/go_ahead.hpp"
#include "update/update_cycle.hpp"
#include "update/updater.hpp"

namespace zivuzi::app {

// Whether this build's service checks the feed for the machine, and its windows install what it
// found (the Windows Installer package, whose package stops and starts the service). Elsewhere
// the system's package manager keeps the service current: no cycle in the service, and a window
// only says so.
bool service_checks_for_updates();

// The cycle's parts for the program running `context` with `settings` and `args`, its lines and
// installation id in `data_dir`: the check asks the feed (and remembers a busy feed's wait), the
// installation downloads, verifies and hands over to the installer (`before_exit` runs first),
// the waits and requests are those of `requests`, the clicks those of `go_ahead`. The roles set
// the rest (outcomes, restart, what the cycle does on its own).
update::UpdateCycleDeps update_cycle_deps(const config::AppContext& context,
                                          update::UpdaterSettings settings,
                                          std::vector<std::string> args,
                                          std::filesystem::path data_dir,
                                          std::shared_ptr<update::CheckRequests> requests,
                                          std::shared_ptr<update::GoAhead> go_ahead,
                                          std::function<void()> before_exit);

// Runs the cycle on a thread of its own, which first reads (or makes) the installation id for
// the rollout place and the check offset; nobody waits for it.
void start_cycle_thread(update::UpdateCycleDeps deps);

}  // namespace zivuzi::app
