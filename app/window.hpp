#pragma once
// The tray as a window onto the service: a user's program that finds the service running (or
// set to run) starts no server of its own and shows the service's bridge instead, as if it were
// its own; one that owns its server hands it over as soon as the service appears.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.hpp"
#include "control/control_server.hpp"
#include "shell/app_shell.hpp"
#include "shell/control_channel.hpp"
#include "shell/notifier.hpp"
#include "tray/tray_glance.hpp"
#include "tray/tray_tooltip.hpp"
#include "zivuzi/child_slot.hpp"

namespace zivuzi::app {

// Check for Updates in a window: the service's package is kept current by the system.
inline constexpr std::string_view kWindowUpdatesTitle = config::kProductName;
inline constexpr std::string_view kWindowUpdatesText =
    "Your system's package manager keeps Kestrova Zivuzi current (apt upgrade or the software "
    "centre).";
// The notification when the service did not restart its server; its reason is the text.
inline constexpr std::string_view kNotRestartedTitle = "Server not restarted";
// On the terminal and in the log (after the time) when a user's own server is handed over.
inline constexpr std::string_view kLogHandOver =
    "[zivuzi-shell] The service kestrova-zivuzi runs the bridge for this machine now; this copy "
    "ends its own server and shows the service's";

// What a window shows through. Main thread only.
struct TrayView {
  std::shared_ptr<shell::MenuItem> status;
  std::shared_ptr<tray::TrayTooltip> tooltip;
  std::shared_ptr<tray::TrayGlance> glance;
  std::shared_ptr<shell::Notifier> notifier;
  // The service's log, as its state names it (Show Log); empty until it is known.
  std::shared_ptr<std::string> service_log;
  // Restart Server: greyed out for a user whom the service does not let give commands.
  std::shared_ptr<shell::MenuItem> restart_server = nullptr;
  // When set, the service's waiting update (as each state tells it) goes here instead of to the
  // update mark and the tooltip: this program installs it (a Windows Installer package's window)
  // and tells the user about it as about one it found itself.
  std::function<void(const std::optional<std::string>&)> service_update;
};

// Restart Server in a window: asks the service at `endpoint` on a thread of its own; when the
// service refuses (this user may not command) or cannot be asked, the user is told why.
void ask_service_to_restart(shell::AppShell& shell, std::shared_ptr<shell::Notifier> notifier,
                            const shell::ControlEndpoint& endpoint);

// Whether a user's program starts as a window: the service answers at `endpoint`, or is set to
// run on this machine (`enabled`) even though it does not answer now.
bool start_as_window(const shell::ControlEndpoint& endpoint, bool enabled);

// From now on, `view` follows the service at `endpoint`: its status, tooltip, marks and server
// notices within a second of a change, and "Stopped" with the attention mark whenever the
// service cannot be reached. Restart Server is greyed out until the service has said that this
// user may give commands. The following runs on a thread of its own for the rest of the
// process and hands everything to the main thread.
void follow_service(shell::AppShell& shell, const TrayView& view,
                    const shell::ControlEndpoint& endpoint);

// Watches, on a thread of its own, for the service to appear at `endpoint` while this program
// owns its server. When it does: the slot is closed and its server stopped in order (the service
// waits for the port), `own_control` is stopped, the hand-over is logged in `log_file`, and
// `became_window` runs on the main thread. Ends with the process, or once the slot is closed by
// anything else.
void hand_over_when_service_appears(shell::AppShell& shell, const shell::ControlEndpoint& endpoint,
                                    std::shared_ptr<server::ChildSlot> slot,
                                    std::shared_ptr<control::ControlServer> own_control,
                                    std::filesystem::path log_file,
                                    std::function<void()> became_window);

}  // namespace zivuzi::app
