#pragma once
// The desktop shell the program runs in: the main thread's event loop, posting work to it, the
// tray icon with its menu, restarting and ending the process. One implementation per platform
// (a GLib main loop with a D-Bus tray on Linux, a Win32 message loop with a notification-area
// icon on Windows); everything above the shell layer sees only this header.
//
// Threads: the thread that calls run() is the main thread. Tray and menu objects are created and
// changed only there; other threads hand work over with post() or invoke().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "shell/png_decoder.hpp"
#include "shell/tray_images.hpp"

namespace zivuzi::shell {

// The exit code of the shell's own restart request. An exit request with this code cannot be
// refused: it always ends the loop, and the program is then started anew.
inline constexpr int kRestartExitCode = 2147483647;

// The loop is running; delivered once, before any posted work or tray callback runs.
struct ReadyEvent {};
// Someone asked the loop to end with `code`. Setting `prevent_exit` keeps the loop running,
// except for kRestartExitCode, which always goes through.
struct ExitRequestedEvent {
  int code = 0;
  bool prevent_exit = false;
};
// The loop is ending, on request or because the system asked the program to end (see run()):
// the last event delivered. The tray is still there at this point.
struct ExitEvent {
  int code = 0;
};
using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent>;

// Receives every run event on the main thread.
using RunEventHandler = std::function<void(RunEvent& event)>;

// One entry of the tray menu. A separator has neither id nor label. Entries show no icon,
// accelerator or submenu; a checkable one shows a check mark while `checked`.
struct MenuEntry {
  std::string id;
  std::string label;
  bool enabled = false;
  bool separator = false;
  bool checkable = false;
  bool checked = false;
};

// Called on the main thread with the id of the enabled entry the user chose.
using MenuHandler = std::function<void(std::string_view id)>;

struct TraySpec {
  // The pictures of every state, each in its three colourings; `state` picks the first one shown.
  TrayStateImages images;
  std::vector<MenuEntry> menu;
  // The first tooltip; it names the icon where a desktop lists icons by name (the item's title on
  // Linux), and set_tooltip() replaces it as the tooltip only.
  std::string tooltip;
  MenuHandler on_menu;
  TrayState state = TrayState::kRunning;
  // Called on the main thread each time the menu is about to open, before it shows, so that
  // entries can be brought up to date with set_checked() and set_enabled() (Linux: when the
  // desktop announces the opening with AboutToShow; Windows: before the menu is tracked).
  std::function<void()> on_menu_opening = {};
};

// A text entry of the tray menu. Copies of the handle may be kept on any thread.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  // Replaces the entry's label. From another thread the change is handed to the main thread and
  // the caller waits until it has been applied; on the main thread it is applied at once. Fails
  // when the loop has already ended or the tray layer refuses the change.
  virtual Result<void> set_text(std::string text) = 0;
  // Sets the check mark of a checkable entry; threads and failures as set_text().
  virtual Result<void> set_checked(bool checked) = 0;
  // Lets the entry be chosen or greys it out; threads and failures as set_text().
  virtual Result<void> set_enabled(bool enabled) = 0;
};

class AppShell {
 public:
  virtual ~AppShell() = default;

  // Runs the event loop on the calling thread, which becomes the main thread. `on_event` gets
  // ReadyEvent first, ExitRequestedEvent for each request_exit(), and ExitEvent when the loop
  // ends. Returns the exit code once the loop has ended; after a restart request the program has
  // been started anew instead (or the code is returned when that failed). Called once.
  //
  // The system's polite requests to end end the loop as well and cannot be refused: on Linux
  // SIGTERM, SIGINT and SIGHUP (from the start of run() on; ExitEvent carries 128 + the signal's
  // number), on Windows the end of the session (ExitEvent code 0). After the exit event and the
  // tray's removal, a Linux process so ended ends by that same signal rather than returning, so
  // its parent sees the signal as the cause.
  virtual int run(RunEventHandler on_event) = 0;

  // Queues `task` to run on the main thread. Callable from any thread, also before run().
  virtual void post(std::function<void()> task) = 0;

  // Runs `task` on the main thread and waits for it to finish; runs it inline when called on
  // the main thread. Fails without running it when the loop has ended.
  virtual Result<void> invoke(std::function<void()> task) = 0;

  // Whether the caller is on the main thread.
  virtual bool on_main_thread() const = 0;

  // Asks the loop to end with `code`; the run event handler may refuse (see
  // ExitRequestedEvent). Callable from any thread; returns without waiting.
  virtual void request_exit(int code) = 0;

  // Asks for a restart: request_exit(kRestartExitCode). Once the loop has ended and the exit
  // event has been handled, the shell cleans up and re-executes this program with the arguments
  // it was started with.
  void request_restart() { request_exit(kRestartExitCode); }

  // Builds the tray icon with its menu and shows it. Main thread only; one tray per shell, which
  // keeps it until clean-up. Returns the handles of the menu's entries in `spec.menu` order
  // (nullptr for separators).
  virtual Result<std::vector<std::shared_ptr<MenuItem>>> create_tray(TraySpec spec) = 0;

  // Replaces the tray icon's tooltip. From another thread the change is handed to the main thread
  // and the caller waits until it has been applied; on the main thread it is applied at once.
  // Fails before create_tray(), once the tray has been removed, or when the system refuses.
  virtual Result<void> set_tooltip(std::string text) = 0;

  // Shows the tray picture of `state` (on Windows in the taskbar's theme; on Linux the item's
  // Status reads NeedsAttention for kAttention). Threads and failures as set_tooltip().
  virtual Result<void> set_tray_state(TrayState state) = 0;

  // The clean-up before the process ends: removes the tray icon so none is left behind. Safe to
  // call more than once, from any thread, and before run(); waits until it has been done.
  virtual void cleanup_before_exit() = 0;
};

// Options for make_app_shell().
struct AppShellOptions {
  // The program's arguments as received, the program first; used again by a restart.
  std::vector<std::string> args;
};

// The shell of this platform. Fails when the platform's event loop cannot be set up.
Result<std::unique_ptr<AppShell>> make_app_shell(AppShellOptions options);

// The program's arguments as UTF-8 text, the program first. On Windows they come from the wide
// command line (argc and argv are ignored).
std::vector<std::string> command_line_args(int argc, char** argv);

// Ends the process with `code` at once, from any thread: standard streams are flushed, nothing
// else (no destructors, no clean-up of the shell).
[[noreturn]] void end_process(int code);

}  // namespace zivuzi::shell
