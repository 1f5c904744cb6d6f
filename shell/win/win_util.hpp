#pragma once
// Small pieces shared by the Windows implementations of the shell layer: text conversion between
// UTF-8 and UTF-16, the system's error messages, and an owner for kernel handles.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace zivuzi::shell::win {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for an error code, without the trailing line end. `module` names a DLL
// whose message table holds the code (WinHTTP's errors live in winhttp.dll).
std::string system_message(DWORD code, const wchar_t* module = nullptr);

// The system's message for GetLastError().
std::string last_error_message();

// Owns one kernel handle (process, thread, pipe end, mutex) and closes it.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace zivuzi::shell::win
