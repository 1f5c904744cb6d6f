
// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include "shell/single_instance.hpp"
#include "shell/win/app_shell_win.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

// What the hidden window's procedure needs: where to hand a second launch.
struct ListenerState {
  AppShell* shell;
  SecondLaunchHandler on_second_launch;
};

LRESULT CALLBACK listener_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  if (message != WM_COPYDATA) return DefWindowProcW(window, message, wparam, lparam);
  auto* state = reinterpret_cast<ListenerState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (state != nullptr && data != nullptr && data->dwData == kSecondLaunchMessageId) {
    const std::string text(static_cast<const char*>(data->lpData),
                           data->lpData != nullptr ? data->cbData : 0);
    // The sender waits for our answer: the handler runs after it, from the loop.
    state->shell->post([state, launch = decode_second_launch(text)]() mutable {
      state->on_second_launch(std::move(launch));
    });
  }
  return 1;
}

// Holds the owned mutex and the hidden window; both go when the guard does or right before a
// restart, whichever comes first.
class WinInstanceGuard final : public InstanceGuard {
 public:
  WinInstanceGuard(win::UniqueHandle mutex, std::unique_ptr<ListenerState> state)
      : mutex_(std::move(mutex)), state_(std::move(state)) {}
  ~WinInstanceGuard() override { release(); }

  void set_window(HWND window) { window_ = window; }

  void release() {
    if (window_ != nullptr) DestroyWindow(window_);
    window_ = nullptr;
    if (mutex_) ReleaseMutex(mutex_.get());
    mutex_.reset();
  }

 private:
  win::UniqueHandle mutex_;
  std::unique_ptr<ListenerState> state_;
  HWND window_ = nullptr;
};

// The working directory as UTF-8, or empty when it cannot be read or is not valid Unicode.
std::string working_directory() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring wide(size, L'\0');
  const DWORD length = GetCurrentDirectoryW(size, wide.data());
  if (length == 0 || length >= size) return {};
  wide.resize(length);
  const int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                          nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  return win::narrow(wide);
}

}  // namespace

Result<InstanceClaim> claim_single_instance(AppShell& shell, std::string_view identifier,
                                            std::span<const std::string> args,
                                            SecondLaunchHandler on_second_launch) {
  const std::wstring base = win::widen(identifier);
  const std::wstring mutex_name = base + win::widen(kLockSuffix);
  const std::wstring class_name = base + win::widen(kListenerClassSuffix);
  const std::wstring title = base + win::widen(kListenerTitleSuffix);

  win::UniqueHandle mutex(CreateMutexW(nullptr, TRUE, mutex_name.c_str()));
  if (!mutex) return fail(win::last_error_message());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    mutex.reset();
    HWND running = FindWindowW(class_name.c_str(), title.c_str());
    if (running == nullptr) return InstanceClaim{InstanceClaim::Outcome::kUnlisted, nullptr};
    std::string text = encode_second_launch(working_directory(), args);
    COPYDATASTRUCT data{};
    data.dwData = kSecondLaunchMessageId;
    data.cbData = static_cast<DWORD>(text.size());
    data.lpData = text.data();
    SendMessageW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    return InstanceClaim{InstanceClaim::Outcome::kHandedOver, nullptr};
  }

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = listener_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name.c_str();
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(win::last_error_message());
  }
  auto state = std::make_unique<ListenerState>(ListenerState{&shell, std::move(on_second_launch)});
  ListenerState* state_pointer = state.get();
  auto guard = std::make_unique<WinInstanceGuard>(std::move(mutex), std::move(state));
  HWND window =
      CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
                      class_name.c_str(), title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                      GetModuleHandleW(nullptr), state_pointer);
  if (window == nullptr) return fail(win::last_error_message());
  guard->set_window(window);
  // Layered with no attributes set, the visible window draws nothing and takes no input.
  SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE));
  WinInstanceGuard* guard_pointer = guard.get();
  win::on_before_restart(shell, [guard_pointer] { guard_pointer->release(); });
  return InstanceClaim{InstanceClaim::Outcome::kFirst, std::move(guard)};
}

}  // namespace zivuzi::shell
