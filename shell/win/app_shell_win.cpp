// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include "shell/win/app_shell_win.hpp"

#include <shellapi.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "shell/app_shell.hpp"
#include "shell/balloon_clicks.hpp"
#include "shell/notifier.hpp"
#include "shell/paths.hpp"
#include "shell/win/taskbar_theme.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

constexpr UINT kRunTasksMessage = WM_APP + 1;
constexpr UINT kExitRequestMessage = WM_APP + 2;
constexpr UINT kTrayMessage = WM_APP + 3;
constexpr UINT kApplyTrayMessage = WM_APP + 4;
static_assert(kTrayMessage == win::kTrayCallbackMessage);
constexpr UINT kTrayIconId = 1;
constexpr UINT kFirstCommandId = 100;
constexpr std::size_t kTooltipCapacity = 128;   // szTip, terminating NUL included
constexpr std::size_t kInfoTitleCapacity = 64;  // szInfoTitle, likewise
constexpr std::size_t kInfoCapacity = 256;      // szInfo, likewise

// Copies `text` into a fixed field of the icon data, cut to fit with its terminating NUL.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::string& text) {
  std::wstring wide = win::widen(text);
  if (wide.size() >= N) wide.resize(N - 1);
  wide.copy(field, N - 1);
  field[wide.size()] = L'\0';
}

// One icon handle, destroyed with its owner.
class UniqueIcon {
 public:
  UniqueIcon() = default;
  explicit UniqueIcon(HICON icon) : icon_(icon) {}
  UniqueIcon(const UniqueIcon&) = delete;
  UniqueIcon& operator=(const UniqueIcon&) = delete;
  ~UniqueIcon() {
    if (icon_ != nullptr) DestroyIcon(icon_);
  }
  HICON get() const { return icon_; }

 private:
  HICON icon_ = nullptr;
};

// One menu handle, destroyed with its owner.
class UniqueMenu {
 public:
  UniqueMenu() = default;
  UniqueMenu(const UniqueMenu&) = delete;
  UniqueMenu& operator=(const UniqueMenu&) = delete;
  ~UniqueMenu() {
    if (menu_ != nullptr) DestroyMenu(menu_);
  }
  HMENU get() const { return menu_; }
  void reset(HMENU menu) {
    if (menu_ != nullptr) DestroyMenu(menu_);
    menu_ = menu;
  }

 private:
  HMENU menu_ = nullptr;
};

// A 32-bit icon with per-pixel alpha from straight-alpha RGBA; nothing when the system refuses.
HICON icon_from_rgba(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i + 0] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  HBITMAP mask =
      CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(color);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

// A task handed to the main thread, possibly with a caller waiting for it.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool ran = false;
};

struct PostedTask {
  std::function<void()> task;
  std::shared_ptr<Waiter> waiter;  // null for post()
};

class WinAppShell;

class WinMenuItem final : public MenuItem {
 public:
  WinMenuItem(std::weak_ptr<WinAppShell*> shell, UINT command)
      : shell_(std::move(shell)), command_(command) {}
  Result<void> set_text(std::string text) override;
  Result<void> set_checked(bool checked) override;
  Result<void> set_enabled(bool enabled) override;

 private:
  std::weak_ptr<WinAppShell*> shell_;
  UINT command_;
};

class WinAppShell final : public AppShell {
 public:
  explicit WinAppShell(AppShellOptions options)
      : options_(std::move(options)),
        self_(std::make_shared<WinAppShell*>(this)),
        main_thread_(GetCurrentThreadId()),
        taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {}

  ~WinAppShell() override {
    cleanup_before_exit();
    if (window_ != nullptr) DestroyWindow(window_);
  }

  Result<void> create_window() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &WinAppShell::window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = win::kShellWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return fail(win::last_error_message());
    }
    // A hidden top-level window rather than a message-only one: only top-level windows hear the
    // TaskbarCreated broadcast that asks us to show the icon again.
    window_ = CreateWindowExW(0, win::kShellWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) return fail(win::last_error_message());
    return {};
  }

  int run(RunEventHandler on_event) override {
    main_thread_ = GetCurrentThreadId();
    on_event_ = std::move(on_event);
    {
      std::lock_guard lock(mutex_);
      running_ = true;
    }
    RunEvent ready = ReadyEvent{};
    on_event_(ready);
    // Work posted before the loop ran waits for it.
    PostMessageW(window_, kRunTasksMessage, 0, 0);
    MSG message;
    while (!loop_ended_) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0 || got == -1) break;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (!loop_ended_) end_loop(0);  // WM_QUIT from elsewhere ends the loop as well
    std::deque<PostedTask> dropped;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      dropped.swap(tasks_);
    }
    release_waiters(dropped);
    cleanup_before_exit();
    if (exit_code_ == kRestartExitCode) restart();
    return exit_code_;
  }

  void post(std::function<void()> task) override { enqueue({std::move(task), nullptr}); }

  Result<void> invoke(std::function<void()> task) override {
    if (loop_has_ended()) return fail("The event loop has ended");
    if (on_main_thread()) {
      task();
      return {};
    }
    auto waiter = std::make_shared<Waiter>();
    if (!enqueue({std::move(task), waiter})) return fail("The event loop has ended");
    std::unique_lock lock(waiter->mutex);
    waiter->done.wait(lock, [&] { return waiter->finished; });
    if (!waiter->ran) return fail("The event loop has ended");
    return {};
  }

  bool on_main_thread() const override { return GetCurrentThreadId() == main_thread_; }

  void request_exit(int code) override {
    PostMessageW(window_, kExitRequestMessage, static_cast<WPARAM>(static_cast<unsigned>(code)), 0);
  }

  Result<std::vector<std::shared_ptr<MenuItem>>> create_tray(TraySpec spec) override {
    if (!on_main_thread()) return fail("The tray can only be created on the main thread");
    if (menu_.get() != nullptr) return fail("The tray has already been created");
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return fail(win::last_error_message());
    menu_.reset(menu);
    std::vector<std::shared_ptr<MenuItem>> items;
    for (std::size_t i = 0; i < spec.menu.size(); ++i) {
      const MenuEntry& entry = spec.menu[i];
      const UINT command = kFirstCommandId + static_cast<UINT>(i);
      BOOL added;
      if (entry.separator) {
        added = AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        const std::wstring label = win::widen(entry.label);
        added = AppendMenuW(menu,
                            MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED) |
                                (entry.checkable && entry.checked ? MF_CHECKED : MF_UNCHECKED),
                            command, label.c_str());
      }
      if (!added) return fail(win::last_error_message());
      items.push_back(entry.separator ? nullptr : std::make_shared<WinMenuItem>(self_, command));
    }
    entries_ = std::move(spec.menu);
    on_menu_ = std::move(spec.on_menu);
    on_menu_opening_ = std::move(spec.on_menu_opening);
    images_ = std::move(spec.images);
    state_ = spec.state;
    theme_ = win::current_taskbar_theme();
    icon_ = std::make_unique<UniqueIcon>(icon_from_rgba(wanted_image()));
    tray_.tooltip = fitted_tooltip(spec.tooltip);
    // When the taskbar is not there yet (logon), TaskbarCreated brings the icon later.
    tray_.wanted = true;
    apply_tray();
    return items;
  }

  // The icon goes from the main thread, like every other change of it; another thread hands the
  // removal over and waits for it. Once the loop has ended, run() has removed it already (or
  // does so right away).
  void cleanup_before_exit() override {
    if (!on_main_thread()) {
      // Before run() there is no loop to hand it to; the main thread removes the icon itself
      // when it leaves run() or destroys the shell.
      if (running_flag()) (void)invoke([this] { cleanup_before_exit(); });
      return;
    }
    if (tray_.removed) return;
    tray_.removed = true;
    apply_tray();
  }

  Result<void> set_tooltip(std::string text) override {
    auto apply = [this, &text]() -> Result<void> {
      if (menu_.get() == nullptr) return fail("There is no tray icon");
      if (tray_.removed) return fail("The tray icon has been removed");
      tray_.tooltip = fitted_tooltip(text);
      tray_.tooltip_changed = true;
      tray_.tooltip_result = {};
      // An icon not shown now gets the new text when it is added (again).
      apply_tray();
      return tray_.tooltip_result;
    };
    return on_main_thread_waiting(apply);
  }

  Result<void> set_tray_state(TrayState state) override {
    return on_main_thread_waiting([this, state]() -> Result<void> {
      if (menu_.get() == nullptr) return fail("There is no tray icon");
      if (state == state_) return {};
      state_ = state;
      tray_.image_changed = true;
      apply_tray();
      return {};
    });
  }

  // Runs `apply` on the main thread: at once when called there, else handed over and waited for.
  Result<void> on_main_thread_waiting(const std::function<Result<void>()>& apply) {
    if (loop_has_ended()) return fail("The event loop has ended");
    if (on_main_thread()) return apply();
    Result<void> applied = fail("The event loop has ended");
    if (auto invoked = invoke([&] { applied = apply(); }); !invoked) return invoked;
    return applied;
  }

  Result<void> set_item_text(UINT command, const std::string& text) {
    auto apply = [this, command, &text]() -> Result<void> {
      const std::wstring label = win::widen(text);
      MENUITEMINFOW info{};
      info.cbSize = sizeof(info);
      info.fMask = MIIM_STRING;
      info.dwTypeData = const_cast<wchar_t*>(label.c_str());
      if (!SetMenuItemInfoW(menu_.get(), command, FALSE, &info)) {
        return fail(win::last_error_message());
      }
      return {};
    };
    return on_main_thread_waiting(apply);
  }

  // Sets the entry's check mark or greys it out (MIIM_STATE), keeping the other of the two.
  Result<void> set_item_state(UINT command, std::optional<bool> checked,
                              std::optional<bool> enabled) {
    auto apply = [this, command, checked, enabled]() -> Result<void> {
      if (command < kFirstCommandId || command - kFirstCommandId >= entries_.size()) {
        return fail("no such menu entry");
      }
      MenuEntry& entry = entries_[command - kFirstCommandId];
      if (checked && !entry.checkable) return fail("no such check entry");
      if (checked) entry.checked = *checked;
      if (enabled) entry.enabled = *enabled;
      MENUITEMINFOW info{};
      info.cbSize = sizeof(info);
      info.fMask = MIIM_STATE;
      info.fState = (entry.enabled ? MFS_ENABLED : MFS_DISABLED) |
                    (entry.checkable && entry.checked ? MFS_CHECKED : MFS_UNCHECKED);
      if (!SetMenuItemInfoW(menu_.get(), command, FALSE, &info)) {
        return fail(win::last_error_message());
      }
      return {};
    };
    return on_main_thread_waiting(apply);
  }

  // The picture beside the balloons' text; without one they show the system's information sign.
  // Main thread.
  void set_balloon_image(const RgbaImage& image) {
    balloon_icon_ = std::make_unique<UniqueIcon>(icon_from_rgba(image));
  }

  void add_before_restart(std::function<void()> release) {
    before_restart_.push_back(std::move(release));
  }

  // Shows `notification` as the tray icon's balloon, with the icon's own image, from the main
  // thread; the first failure is said once on standard error. The icon shows one balloon at a
  // time: a new one replaces the one on screen. A click runs the action of the balloon that was
  // clicked, or nothing where that is not sure (see BalloonClicks).
  void show_balloon(Notification notification) {
    post([this, notification = std::move(notification)]() mutable {
      tray_.balloons.push_back(std::move(notification));
      apply_tray();
    });
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* shell = reinterpret_cast<WinAppShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (shell != nullptr) return shell->handle(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kRunTasksMessage:
        run_tasks();
        return 0;
      case kApplyTrayMessage:
        tray_.continuation_posted = false;
        apply_tray();
        return 0;
      case kExitRequestMessage:
        exit_requested(static_cast<int>(static_cast<unsigned>(wparam)));
        return 0;
      case kTrayMessage:
        if (lparam == WM_LBUTTONDOWN || lparam == WM_RBUTTONDOWN) show_menu();
        if (lparam == NIN_BALLOONSHOW) balloon_clicks_.shown();
        if (lparam == NIN_BALLOONHIDE || lparam == NIN_BALLOONTIMEOUT) balloon_clicks_.gone();
        if (lparam == NIN_BALLOONUSERCLICK) balloon_clicked();
        return 0;
      case WM_COMMAND:
        if (HIWORD(wparam) == 0) choose(LOWORD(wparam));
        return 0;
      case WM_SETTINGCHANGE:
        if (win::names_theme_change(reinterpret_cast<const wchar_t*>(lparam))) {
          tray_.theme_may_have_changed = true;
          apply_tray();
        }
        return DefWindowProcW(window, message, wparam, lparam);
      case WM_ENDSESSION:
        // The user logs off or the system shuts down: the loop ends as it would on request.
        if (wparam && !loop_ended_) end_loop(0);
        return 0;
      default:
        if (message == taskbar_created_ && taskbar_created_ != 0) {
          tray_.taskbar_restarted = true;
          apply_tray();
          return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  static std::wstring fitted_tooltip(const std::string& text) {
    std::wstring tooltip = win::widen(text);
    if (tooltip.size() >= kTooltipCapacity) tooltip.resize(kTooltipCapacity - 1);
    return tooltip;
  }

  NOTIFYICONDATAW icon_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kTrayIconId;
    data.uFlags = flags;
    return data;
  }

  // The picture the icon shows now.
  const RgbaImage& wanted_image() const { return image_for(images_, theme_, state_); }

  // Brings the taskbar's icon to what tray_ wants, one Shell_NotifyIconW call at a time. The one
  // place that calls it, on the main thread only, with no lock held: the call is a send to
  // another process, and while it waits this thread handles messages sent to our window (a
  // theme change, TaskbarCreated). Those only note what changed and return; no icon or text a
  // call uses is replaced while it runs. What they noted is applied from the loop, by a message
  // posted to ourselves, not here: this may be the handler of a message another process sent
  // and waits for, and a stream of notes must not keep it from answering.
  void apply_tray() {
    if (menu_.get() == nullptr) return;
    if (tray_.applying) {
      tray_.noted_meanwhile = true;
      return;
    }
    tray_.applying = true;
    tray_.noted_meanwhile = false;
    bool deferred = false;
    for (;;) {
      if (tray_.noted_meanwhile) {
        tray_.noted_meanwhile = false;
        if (!tray_.continuation_posted) {
          tray_.continuation_posted = PostMessageW(window_, kApplyTrayMessage, 0, 0) != FALSE;
        }
        deferred = tray_.continuation_posted;
        if (deferred) break;
      }
      if (tray_.taskbar_restarted) {
        // A new taskbar knows nothing of us; the balloon on screen went with the old one.
        tray_.taskbar_restarted = false;
        tray_.shown = false;
        tray_.add_refused = false;
        balloon_clicks_.forget();
        continue;
      }
      if (tray_.removed) {
        tray_.balloons.clear();
        if (tray_.shown) {
          NOTIFYICONDATAW data = icon_data(0);
          tray_.shown = false;
          Shell_NotifyIconW(NIM_DELETE, &data);
          continue;
        }
        break;
      }
      if (tray_.theme_may_have_changed) {
        tray_.theme_may_have_changed = false;
        const TaskbarTheme theme = win::current_taskbar_theme();
        if (theme != theme_) {
          theme_ = theme;
          tray_.image_changed = true;
        }
        continue;
      }
      if (tray_.image_changed) {
        tray_.image_changed = false;
        auto icon = std::make_unique<UniqueIcon>(icon_from_rgba(wanted_image()));
        if (icon->get() == nullptr) continue;
        if (tray_.shown) {
          NOTIFYICONDATAW data = icon_data(NIF_ICON);
          data.hIcon = icon->get();
          Shell_NotifyIconW(NIM_MODIFY, &data);
        }
        // The old icon goes only now that the taskbar holds the new one.
        icon_ = std::move(icon);
        continue;
      }
      if (!tray_.shown) {
        if (!tray_.wanted || tray_.add_refused) break;
        NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_TIP);
        data.uCallbackMessage = kTrayMessage;
        if (icon_ && icon_->get() != nullptr) {
          data.uFlags |= NIF_ICON;
          data.hIcon = icon_->get();
        }
        tray_.tooltip.copy(data.szTip, kTooltipCapacity - 1);
        tray_.tooltip_changed = false;
        bool added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
        // A taskbar that still holds our icon (TaskbarCreated without a new taskbar) refuses to
        // add it again, but takes it as a change.
        if (!added) added = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
        // Refused (no taskbar yet): TaskbarCreated tries again; a restart noted meanwhile too.
        if (!added && !tray_.taskbar_restarted) tray_.add_refused = true;
        tray_.shown = added;
        continue;
      }
      if (tray_.tooltip_changed) {
        tray_.tooltip_changed = false;
        NOTIFYICONDATAW data = icon_data(NIF_TIP);
        tray_.tooltip.copy(data.szTip, kTooltipCapacity - 1);
        if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
          tray_.tooltip_result = fail(win::last_error_message());
        }
        continue;
      }
      if (!tray_.balloons.empty()) {
        Notification notification = std::move(tray_.balloons.front());
        tray_.balloons.pop_front();
        show_balloon_now(std::move(notification));
        continue;
      }
      break;
    }
    // What could not be shown now (no icon) is said, not kept for later.
    while (!deferred && !tray_.balloons.empty()) {
      tray_.balloons.pop_front();
      balloon_failed("the tray icon is not shown");
    }
    tray_.applying = false;
  }

  void show_balloon_now(Notification notification) {
    NOTIFYICONDATAW data = icon_data(NIF_INFO);
    copy_field(data.szInfoTitle, notification.title);
    copy_field(data.szInfo, notification.text);
    data.dwInfoFlags = NIIF_INFO;
    if (balloon_icon_ && balloon_icon_->get() != nullptr) {
      data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
      data.hBalloonIcon = balloon_icon_->get();
    }
    // Announced first: the system may show the balloon, and tell us, within the call.
    balloon_clicks_.handing_over(std::move(notification.on_click));
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      const std::string error = win::last_error_message();
      balloon_clicks_.refused();
      balloon_failed(error);
    }
  }

  void balloon_failed(const std::string& error) {
    if (balloon_failed_) return;
    balloon_failed_ = true;
    const std::string line = std::string(kNotifyFailedPrefix) + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  void show_menu() {
    if (menu_.get() == nullptr) return;
    if (on_menu_opening_) on_menu_opening_();
    POINT cursor{};
    GetCursorPos(&cursor);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window_);
    TrackPopupMenu(menu_.get(), TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_RIGHTBUTTON, cursor.x,
                   cursor.y, 0, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
  }

  // Runs the clicked balloon's action from the loop: the notice may arrive while this thread
  // waits inside a call to the system (showing the next balloon), where the action must not run.
  void balloon_clicked() {
    if (std::function<void()> on_click = balloon_clicks_.clicked()) post(std::move(on_click));
  }

  void choose(UINT command) {
    if (command < kFirstCommandId || command - kFirstCommandId >= entries_.size()) return;
    const MenuEntry& entry = entries_[command - kFirstCommandId];
    if (entry.separator || !entry.enabled || !on_menu_) return;
    on_menu_(entry.id);
  }

  bool enqueue(PostedTask task) {
    {
      std::lock_guard lock(mutex_);
      if (loop_ended_flag_) {
        release_waiter(task);
        return false;
      }
      tasks_.push_back(std::move(task));
    }
    PostMessageW(window_, kRunTasksMessage, 0, 0);
    return true;
  }

  void run_tasks() {
    if (!running_flag()) return;
    for (;;) {
      PostedTask next;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        next = std::move(tasks_.front());
        tasks_.pop_front();
      }
      next.task();
      if (next.waiter) {
        std::lock_guard lock(next.waiter->mutex);
        next.waiter->ran = true;
        next.waiter->finished = true;
        next.waiter->done.notify_all();
      }
      if (loop_ended_) return;
    }
  }

  bool loop_has_ended() {
    std::lock_guard lock(mutex_);
    return loop_ended_flag_;
  }

  bool running_flag() {
    std::lock_guard lock(mutex_);
    return running_;
  }

  static void release_waiter(PostedTask& task) {
    if (!task.waiter) return;
    std::lock_guard lock(task.waiter->mutex);
    task.waiter->finished = true;
    task.waiter->done.notify_all();
  }

  static void release_waiters(std::deque<PostedTask>& tasks) {
    for (PostedTask& task : tasks) release_waiter(task);
  }

  void exit_requested(int code) {
    if (loop_ended_) return;
    RunEvent event = ExitRequestedEvent{code, false};
    on_event_(event);
    const bool prevented = std::get<ExitRequestedEvent>(event).prevent_exit;
    if (prevented && code != kRestartExitCode) return;
    end_loop(code);
  }

  void end_loop(int code) {
    exit_code_ = code;
    {
      std::lock_guard lock(mutex_);
      loop_ended_flag_ = true;
    }
    RunEvent event = ExitEvent{code};
    if (on_event_) on_event_(event);
    loop_ended_ = true;
  }

  void restart() {
    for (auto& release : before_restart_) release();
    auto program = executable_path();
    if (!program) return;
    std::wstring command_line = GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      end_process(0);
    }
  }

  AppShellOptions options_;
  std::shared_ptr<WinAppShell*> self_;  // items hold it weakly, so they notice the shell's end

 public:
  std::weak_ptr<WinAppShell*> weak_self() const { return self_; }

 private:
  DWORD main_thread_;
  UINT taskbar_created_;
  HWND window_ = nullptr;
  RunEventHandler on_event_;
  int exit_code_ = 0;
  bool loop_ended_ = false;  // main thread only

  std::mutex mutex_;  // guards the task queue and the two flags below
  std::deque<PostedTask> tasks_;
  bool running_ = false;
  bool loop_ended_flag_ = false;

  UniqueMenu menu_;
  std::vector<MenuEntry> entries_;
  MenuHandler on_menu_;
  std::function<void()> on_menu_opening_;
  TrayStateImages images_;                    // main thread only
  TrayState state_ = TrayState::kRunning;     // main thread only
  TaskbarTheme theme_ = TaskbarTheme::kDark;  // main thread only
  std::unique_ptr<UniqueIcon> icon_;          // main thread only
  std::unique_ptr<UniqueIcon> balloon_icon_;  // main thread only
  // What the taskbar's icon should be and what it is; main thread only, changed by apply_tray().
  struct TrayIcon {
    bool wanted = false;   // create_tray() asked for the icon
    bool shown = false;    // the taskbar holds it
    bool removed = false;  // once removed for the exit, it is never shown again
    bool add_refused = false;
    bool applying = false;             // apply_tray() runs, further down this thread's stack
    bool noted_meanwhile = false;      // a change was noted while apply_tray() ran
    bool continuation_posted = false;  // kApplyTrayMessage is on its way
    bool taskbar_restarted = false;
    bool theme_may_have_changed = false;
    bool image_changed = false;
    bool tooltip_changed = false;
    std::wstring tooltip;
    Result<void> tooltip_result;
    std::deque<Notification> balloons;
  } tray_;
  std::vector<std::function<void()>> before_restart_;
  BalloonClicks balloon_clicks_;  // main thread only
  bool balloon_failed_ = false;   // main thread only
};

// Hands each notification to the shell's tray icon.
class BalloonNotifier final : public Notifier {
 public:
  explicit BalloonNotifier(std::weak_ptr<WinAppShell*> shell) : shell_(std::move(shell)) {}
  void show(Notification notification) override {
    if (const std::shared_ptr<WinAppShell*> shell = shell_.lock()) {
      (*shell)->show_balloon(std::move(notification));
    }
  }

 private:
  std::weak_ptr<WinAppShell*> shell_;
};

Result<void> WinMenuItem::set_text(std::string text) {
  const std::shared_ptr<WinAppShell*> shell = shell_.lock();
  if (!shell) return fail("The event loop has ended");
  return (*shell)->set_item_text(command_, text);
}

Result<void> WinMenuItem::set_checked(bool checked) {
  const std::shared_ptr<WinAppShell*> shell = shell_.lock();
  if (!shell) return fail("The event loop has ended");
  return (*shell)->set_item_state(command_, checked, std::nullopt);
}

Result<void> WinMenuItem::set_enabled(bool enabled) {
  const std::shared_ptr<WinAppShell*> shell = shell_.lock();
  if (!shell) return fail("The event loop has ended");
  return (*shell)->set_item_state(command_, std::nullopt, enabled);
}

}  // namespace

Result<std::unique_ptr<AppShell>> make_app_shell(AppShellOptions options) {
  auto shell = std::make_unique<WinAppShell>(std::move(options));
  if (auto created = shell->create_window(); !created) return std::unexpected(created.error());
  return std::unique_ptr<AppShell>(std::move(shell));
}

Result<std::shared_ptr<Notifier>> make_notifier(AppShell& shell, const RgbaImage& icon) {
  auto* win_shell = dynamic_cast<WinAppShell*>(&shell);
  if (win_shell == nullptr) return fail("there is no tray icon to show notifications on");
  win_shell->set_balloon_image(icon);
  return std::shared_ptr<Notifier>(std::make_shared<BalloonNotifier>(win_shell->weak_self()));
}

std::vector<std::string> command_line_args(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void end_process(int code) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

namespace win {

void on_before_restart(AppShell& shell, std::function<void()> release) {
  if (auto* win_shell = dynamic_cast<WinAppShell*>(&shell)) {
    win_shell->add_before_restart(std::move(release));
  }
}

}  // namespace win
}  // namespace zivuzi::shell
