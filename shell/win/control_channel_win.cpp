// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/control_channel.hpp"
#include "shell/service_setup.hpp"
#include "shell/win/control_pipe.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

using win::UniqueHandle;

DWORD to_wait_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
}

// Frees memory the security functions allocated with LocalAlloc.
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <class T>
using LocalPtr = std::unique_ptr<std::remove_pointer_t<T>, LocalFreer>;

UniqueHandle new_event() { return UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// The outcome of one overlapped read or write, waited for at most `timeout` or until `cancel` is
// set. The operation is finished (done or cancelled) when this returns, so its OVERLAPPED may go.
struct IoOutcome {
  enum Kind { kDone, kTimedOut, kCancelled, kFailed } kind;
  DWORD bytes = 0;
  DWORD error = 0;
};
IoOutcome finish_io(HANDLE handle, OVERLAPPED& overlapped, BOOL started, HANDLE cancel,
                    DWORD timeout_ms) {
  if (!started && GetLastError() != ERROR_IO_PENDING) {
    return {IoOutcome::kFailed, 0, GetLastError()};
  }
  IoOutcome::Kind cut_short = IoOutcome::kDone;
  if (!started) {
    const HANDLE waits[] = {overlapped.hEvent, cancel};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
    if (woke != WAIT_OBJECT_0) {
      cut_short = woke == WAIT_OBJECT_0 + 1 ? IoOutcome::kCancelled : IoOutcome::kTimedOut;
      CancelIoEx(handle, &overlapped);
    }
  }
  DWORD bytes = 0;
  if (GetOverlappedResult(handle, &overlapped, &bytes, TRUE)) return {IoOutcome::kDone, bytes, 0};
  const DWORD error = GetLastError();
  if (error == ERROR_OPERATION_ABORTED && cut_short != IoOutcome::kDone) return {cut_short, 0, 0};
  return {IoOutcome::kFailed, 0, error};
}

bool is_peer_gone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

// One end of a connected pipe. Reads and writes may run on different threads at once; close()
// cuts both short, and the handle is closed once no operation uses it any more.
class PipeStream final : public ControlStream {
 public:
  explicit PipeStream(UniqueHandle pipe) : pipe_(std::move(pipe)), closed_event_(new_event()) {}
  ~PipeStream() override { close(); }

  Result<std::string> read_some(std::size_t max, std::chrono::milliseconds timeout) override {
    auto handle = begin();
    if (!handle) return fail("the control connection is closed");
    std::string buffer(std::clamp<std::size_t>(max, 1, 1 << 20), '\0');
    OVERLAPPED overlapped{};
    UniqueHandle event = new_event();
    overlapped.hEvent = event.get();
    const BOOL started =
        ReadFile(*handle, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
    const IoOutcome outcome =
        finish_io(*handle, overlapped, started, closed_event_.get(), to_wait_ms(timeout));
    end();
    switch (outcome.kind) {
      case IoOutcome::kDone:
        buffer.resize(outcome.bytes);
        return buffer;
      case IoOutcome::kTimedOut:
        return fail("nothing arrived on the control connection within " +
                        std::to_string(timeout.count()) + " ms",
                    ErrorKind::kUnreachable);
      case IoOutcome::kCancelled:
        return fail("the control connection was closed");
      case IoOutcome::kFailed:
        if (outcome.error == ERROR_MORE_DATA) return buffer;
        if (is_peer_gone(outcome.error)) return std::string();
        return fail("could not read from the control connection: " +
                    win::system_message(outcome.error));
    }
    return fail("could not read from the control connection");
  }

  Result<void> write_all(std::string_view bytes, std::chrono::milliseconds timeout) override {
    const ULONGLONG deadline = GetTickCount64() + to_wait_ms(timeout);
    while (!bytes.empty()) {
      auto handle = begin();
      if (!handle) return fail("the control connection is closed");
      OVERLAPPED overlapped{};
      UniqueHandle event = new_event();
      overlapped.hEvent = event.get();
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      const BOOL started = WriteFile(*handle, bytes.data(), chunk, nullptr, &overlapped);
      const ULONGLONG now = GetTickCount64();
      const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
      const IoOutcome outcome = finish_io(*handle, overlapped, started, closed_event_.get(), left);
      end();
      switch (outcome.kind) {
        case IoOutcome::kDone:
          bytes.remove_prefix(outcome.bytes);
          break;
        case IoOutcome::kTimedOut:
          return fail("the control connection took nothing within " +
                          std::to_string(timeout.count()) + " ms",
                      ErrorKind::kUnreachable);
        case IoOutcome::kCancelled:
          return fail("the control connection was closed");
        case IoOutcome::kFailed:
          if (is_peer_gone(outcome.error))
            return fail("the other end closed the control connection");
          return fail("could not write to the control connection: " +
                      win::system_message(outcome.error));
      }
    }
    return {};
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    SetEvent(closed_event_.get());
    if (active_ == 0) pipe_.reset();
  }

 private:
  // The handle for one operation, or nothing once closed.
  std::optional<HANDLE> begin() {
    std::lock_guard lock(mutex_);
    if (closed_ || !pipe_) return std::nullopt;
    ++active_;
    return pipe_.get();
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--active_ == 0 && closed_) pipe_.reset();
  }

  std::mutex mutex_;
  UniqueHandle pipe_;
  UniqueHandle closed_event_;
  int active_ = 0;
  bool closed_ = false;
};

// The client's token, seen by impersonating it on this thread.
class ImpersonatedClient final : public win::PipeClientToken {
 public:
  explicit ImpersonatedClient(HANDLE pipe) : pipe_(pipe) {}

  Result<void> impersonate() override {
    if (!ImpersonateNamedPipeClient(pipe_)) return fail(win::last_error_message());
    return {};
  }
  Result<bool> is_administrator() override {
    HANDLE raw = nullptr;
    // As the service itself: the client's token need not grant the service access to itself.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
      return fail(win::last_error_message());
    }
    UniqueHandle token(raw);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof(sid);
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sid_size)) {
      return fail(win::last_error_message());
    }
    BOOL member = FALSE;
    if (!CheckTokenMembership(token.get(), sid, &member)) return fail(win::last_error_message());
    return member != FALSE;
  }
  Result<std::string> user_name() override {
    HANDLE raw = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
      return fail(win::last_error_message());
    }
    UniqueHandle token(raw);
    return token_user_name(token.get());
  }
  Result<void> revert() override {
    if (!RevertToSelf()) return fail(win::last_error_message());
    return {};
  }

  // "DOMAIN\user" of a token's user, or its SID string when the name cannot be looked up.
  static Result<std::string> token_user_name(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      return fail(win::last_error_message());
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
      return win::narrow(domain) + "\\" + win::narrow(name);
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return fail(win::last_error_message());
    LocalPtr<wchar_t*> owned(text);
    return win::narrow(text);
  }

 private:
  HANDLE pipe_;
};

// The SDDL form of this process's user's SID.
Result<std::wstring> own_sid_string() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(win::last_error_message());
  }
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return fail(win::last_error_message());
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return fail(win::last_error_message());
  }
  LocalPtr<wchar_t*> owned(text);
  return std::wstring(text);
}

// An instance of the pipe with an overlapped operation in flight on it: waiting for a client to
// connect, or for a connected client's first byte.
struct PendingInstance {
  UniqueHandle pipe;
  UniqueHandle event = new_event();
  OVERLAPPED overlapped{};
  char hello = 0;
  ULONGLONG deadline = 0;
  // ConnectNamedPipe found the client there already: nothing was in flight.
  bool connected_at_once = false;

  // Cancels what is in flight and waits for it, so that the OVERLAPPED may go.
  void cancel() {
    if (!pipe) return;
    CancelIoEx(pipe.get(), &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
    pipe.reset();
  }
};

class PipeListener final : public ControlListener {
 public:
  // `own`: a user's own copy's listener, whose access list lets in that user only; every peer
  // it takes may command.
  PipeListener(std::wstring name, LocalPtr<PSECURITY_DESCRIPTOR> descriptor, bool own)
      : name_(std::move(name)),
        descriptor_(std::move(descriptor)),
        closed_event_(new_event()),
        own_(own) {}
  ~PipeListener() override {
    if (waiting_) waiting_->cancel();
    for (auto& client : greeting_) client->cancel();
  }

  // The first instance, created with FILE_FLAG_FIRST_PIPE_INSTANCE: when another program already
  // holds the name, listening fails instead of sharing the name with it.
  Result<void> open_first() {
    auto first = create_instance(FILE_FLAG_FIRST_PIPE_INSTANCE);
    if (!first) return std::unexpected(first.error());
    return start_connect(std::move(*first));
  }

  Result<Accepted> accept() override {
    while (true) {
      if (closed_.load()) return fail("the control listener is closed");
      if (!waiting_) {
        // The name stays held: the instances of connected clients keep it.
        auto next = create_instance(0);
        if (next) {
          if (auto started = start_connect(std::move(*next)); !started) {
            return std::unexpected(started.error());
          }
        } else if (create_error_ != ERROR_PIPE_BUSY) {
          return std::unexpected(next.error());
        }
      }
      std::vector<HANDLE> waits{closed_event_.get()};
      if (waiting_) waits.push_back(waiting_->event.get());
      for (auto& client : greeting_) waits.push_back(client->event.get());
      const ULONGLONG now = GetTickCount64();
      // All instances in use: look again for a free one now and then.
      DWORD timeout = waiting_ ? INFINITE : 100;
      for (auto& client : greeting_) {
        timeout = std::min<DWORD>(
            timeout, client->deadline > now ? static_cast<DWORD>(client->deadline - now) : 0);
      }
      const DWORD woke =
          WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
      if (woke == WAIT_OBJECT_0) continue;  // closed: reported at the top
      if (woke == WAIT_FAILED)
        return fail("could not wait for a control client: " + win::last_error_message());
      if (woke == WAIT_TIMEOUT) {
        drop_late_clients();
        continue;
      }
      std::size_t index = woke - WAIT_OBJECT_0 - 1;
      if (waiting_ && index == 0) {
        connected();
        continue;
      }
      if (waiting_) --index;
      if (auto accepted = greeted(index)) return std::move(*accepted);
      if (fatal_) return std::unexpected(*fatal_);
    }
  }

  void close() override {
    closed_.store(true);
    SetEvent(closed_event_.get());
  }

 private:
  Result<UniqueHandle> create_instance(DWORD extra_flags) {
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor_.get(), FALSE};
    // Byte mode, as a socket is; remote clients are refused by the pipe itself.
    UniqueHandle pipe(CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | extra_flags,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        win::kMaxPipeInstances, 64 * 1024, 64 * 1024, 0, &attributes));
    create_error_ = 0;
    if (!pipe) {
      const DWORD error = GetLastError();
      create_error_ = error;
      std::string message = "could not listen on " + win::narrow(name_) + ": ";
      if (error == ERROR_ACCESS_DENIED && (extra_flags & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0) {
        message += "another program already listens there";
      } else {
        message += win::system_message(error);
      }
      return fail(std::move(message));
    }
    return pipe;
  }

  Result<void> start_connect(UniqueHandle pipe) {
    auto instance = std::make_unique<PendingInstance>();
    instance->pipe = std::move(pipe);
    instance->overlapped.hEvent = instance->event.get();
    if (ConnectNamedPipe(instance->pipe.get(), &instance->overlapped)) {
      SetEvent(instance->event.get());
    } else {
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED) {
        // Connected between creation and this call: no operation is in flight.
        instance->connected_at_once = true;
        SetEvent(instance->event.get());
      } else if (error == ERROR_NO_DATA) {
        // A client that came and went already: the instance is of no use.
        instance->pipe.reset();
        return {};
      } else if (error != ERROR_IO_PENDING) {
        return fail("could not wait for a control client: " + win::system_message(error));
      }
    }
    waiting_ = std::move(instance);
    return {};
  }

  // The waiting instance has a client: it now waits for the client's first byte.
  void connected() {
    auto instance = std::move(waiting_);
    DWORD ignored = 0;
    if (!instance->connected_at_once &&
        !GetOverlappedResult(instance->pipe.get(), &instance->overlapped, &ignored, FALSE)) {
      // The system cancels what a thread started when that thread ends: a listener whose
      // accept() runs on another thread each time asks again.
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        ResetEvent(instance->event.get());
        instance->overlapped = OVERLAPPED{};
        // A failure here drops the instance; the next accept() makes a new one.
        (void)start_connect(std::move(instance->pipe));
      }
      return;  // otherwise the client went before it was connected
    }
    instance->deadline = GetTickCount64() + win::kPipeHelloTimeoutMs;
    if (start_hello(*instance)) greeting_.push_back(std::move(instance));
  }

  static bool start_hello(PendingInstance& instance) {
    ResetEvent(instance.event.get());
    instance.overlapped = OVERLAPPED{};
    instance.overlapped.hEvent = instance.event.get();
    return ReadFile(instance.pipe.get(), &instance.hello, 1, nullptr, &instance.overlapped) ||
           GetLastError() == ERROR_IO_PENDING;
  }

  // A greeting client's first byte came (or its read failed): the client, with its peer as its
  // token tells it, or nothing when it did not greet as a client of ours does.
  std::optional<Accepted> greeted(std::size_t index) {
    auto instance = std::move(greeting_[index]);
    greeting_.erase(greeting_.begin() + static_cast<std::ptrdiff_t>(index));
    DWORD bytes = 0;
    if (!GetOverlappedResult(instance->pipe.get(), &instance->overlapped, &bytes, FALSE)) {
      // Cancelled with the thread that asked (see connected()): asked again.
      if (GetLastError() == ERROR_OPERATION_ABORTED && start_hello(*instance)) {
        greeting_.push_back(std::move(instance));
      }
      return std::nullopt;
    }
    if (bytes != 1 || instance->hello != win::kPipeHello) return std::nullopt;
    ImpersonatedClient token(instance->pipe.get());
    auto decision = win::decide_pipe_peer(token);
    if (!decision) {
      fatal_ = decision.error();
      return std::nullopt;
    }
    Accepted accepted;
    accepted.peer = ControlPeer{own_ || decision->may_command, std::move(decision->who)};
    accepted.stream = std::make_unique<PipeStream>(std::move(instance->pipe));
    return accepted;
  }

  void drop_late_clients() {
    const ULONGLONG now = GetTickCount64();
    std::erase_if(greeting_, [now](std::unique_ptr<PendingInstance>& client) {
      if (client->deadline > now) return false;
      client->cancel();
      return true;
    });
  }

  std::wstring name_;
  LocalPtr<PSECURITY_DESCRIPTOR> descriptor_;
  UniqueHandle closed_event_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<PendingInstance> waiting_;
  std::vector<std::unique_ptr<PendingInstance>> greeting_;
  std::optional<Error> fatal_;
  DWORD create_error_ = 0;
  bool own_ = false;
};

Result<std::unique_ptr<ControlListener>> listen_with(const ControlEndpoint& endpoint,
                                                     const std::wstring& sddl, bool own) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return fail("could not make the control pipe's security descriptor: " +
                win::last_error_message());
  }
  auto listener = std::make_unique<PipeListener>(win::widen(endpoint.address),
                                                 LocalPtr<PSECURITY_DESCRIPTOR>(raw), own);
  if (auto opened = listener->open_first(); !opened) return std::unexpected(opened.error());
  return listener;
}

}  // namespace

Result<std::unique_ptr<ControlListener>> listen_control(const ControlEndpoint& endpoint) {
  auto own_sid = own_sid_string();
  if (!own_sid) return fail("could not read this program's user: " + own_sid.error().message);
  return listen_with(endpoint, win::control_pipe_sddl(*own_sid), false);
}

Result<std::unique_ptr<ControlListener>> listen_own_control(const ControlEndpoint& endpoint) {
  auto own_sid = own_sid_string();
  if (!own_sid) return fail("could not read this program's user: " + own_sid.error().message);
  return listen_with(endpoint, win::own_pipe_sddl(*own_sid), true);
}

std::optional<ControlEndpoint> own_control_endpoint() {
  auto own_sid = own_sid_string();
  DWORD session = 0;
  if (!own_sid || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
  return ControlEndpoint{win::narrow(win::own_pipe_name(*own_sid, session))};
}

Result<std::unique_ptr<ControlStream>> connect_control(const ControlEndpoint& endpoint,
                                                       std::chrono::milliseconds timeout) {
  const std::wstring name = win::widen(endpoint.address);
  const ULONGLONG deadline = GetTickCount64() + to_wait_ms(timeout);
  while (true) {
    // Identification only: the service may learn who we are, never act as us.
    UniqueHandle pipe(CreateFileW(
        name.c_str(), win::kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      auto stream = std::make_unique<PipeStream>(std::move(pipe));
      const ULONGLONG now = GetTickCount64();
      const auto left = std::chrono::milliseconds(now >= deadline ? 0 : deadline - now);
      if (auto greeted = stream->write_all(std::string_view(&win::kPipeHello, 1), left); !greeted) {
        return fail(
            "could not greet the service at " + endpoint.address + ": " + greeted.error().message,
            ErrorKind::kUnreachable);
      }
      return stream;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return fail("nothing listens at " + endpoint.address, ErrorKind::kUnreachable);
    }
    if (error != ERROR_PIPE_BUSY) {
      return fail("could not connect to " + endpoint.address + ": " + win::system_message(error));
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      return fail("the service at " + endpoint.address + " took no new client in time",
                  ErrorKind::kUnreachable);
    }
    // Every instance is in use: wait for one to be free, then race for it again.
    WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 1000)));
  }
}

ControlEndpoint service_control_endpoint() {
  return ControlEndpoint{win::narrow(win::kServicePipeName)};
}

}  // namespace zivuzi::shell
