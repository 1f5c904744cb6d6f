#pragma once
// The service role: `zivuzi --service` runs the server for the machine under the platform's
// service manager, with no tray, session bus, notifications or browser. The same supervisor as
// the tray's keeps the server running; its reports go to the service manager's status, to
// standard error (the journal) and to the windows and shell commands on the control channel.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.hpp"

namespace zivuzi::app {

// The service's name for the platform's service manager.
inline constexpr std::string_view kServiceName = "kestrova-zivuzi";

// Standard-error lines of the service; the placeholders are filled as named.
// The reason follows: without its socket, windows would not see the service and start servers.
inline constexpr std::string_view kNoControlText =
    "[zivuzi-shell] The service cannot take windows and commands ({}); it ends\n";
inline constexpr std::string_view kNoExecutableText =
    "[zivuzi-shell] The service cannot find its own program ({}); it ends\n";
// The log lines (after the time) of the wait for the port, and of the stop.
inline constexpr std::string_view kLogPortWait =
    "[zivuzi-shell] Another program answers on port {}; the server starts once it has left";
inline constexpr std::string_view kLogHandOverWait =
    "[zivuzi-shell] A user's own server is being handed over; the server starts once it has "
    "ended";
inline constexpr std::string_view kLogServiceStop = "[zivuzi-shell] The service is stopping";
// How a server notice reads in the journal: its title, ": " and its text on one line.
inline constexpr std::string_view kNoticeJournalLine = "[zivuzi-shell] {}: {}\n";

// Runs the service until the service manager stops it, and returns the exit status.
int run_service(const config::AppContext& context);

// What the service starts once its server has first answered or first failed to start: where
// the service checks for the machine (service_checks_for_updates, and neither the administrator's
// policy nor UPDATES=0 says otherwise), the update cycle that only checks, in the service's data
// folder `data_dir` (its installation id, so the rollout place is the machine's); `found` is told
// of the version that waits after each check (nothing when none does), on the cycle's thread.
// The service itself installs nothing: a signed-in user's program does, from a window. On Linux
// the system's package manager keeps the service current, and nothing runs.
std::function<void()> service_update_cycle(
    const config::AppContext& context, const std::filesystem::path& data_dir,
    std::function<void(const std::optional<std::string>&)> found);

}  // namespace zivuzi::app
