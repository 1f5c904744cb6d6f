
// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "shell/child_process.hpp"
#include "shell/line_reader.hpp"
#include "shell/win/environment_block.hpp"
#include "shell/win/win_util.hpp"

namespace zivuzi::shell {
namespace {

using win::UniqueHandle;

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// A pipe whose ends are not inheritable; the child's end is made inheritable by the caller.
Result<Pipe> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return fail(win::last_error_message());
  return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

// A pipe for the child's output whose read end (ours) does overlapped reads, so that a read can
// be given up; the write end is an ordinary one, as any program expects of its output. A named
// pipe of one instance, connected right away: nobody else can take its place.
Result<Pipe> make_output_pipe() {
  static std::atomic<unsigned> serial{0};
  const std::wstring name =
      L"\\\\.\\pipe\\zivuzi-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
      std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  UniqueHandle read(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      static_cast<DWORD>(kReadBufferSize), 0, nullptr));
  if (!read) return fail(win::last_error_message());
  UniqueHandle write(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return fail(win::last_error_message());
  return Pipe{std::move(read), std::move(write)};
}

Result<void> make_inheritable(HANDLE handle) {
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return fail(win::last_error_message());
  }
  return {};
}

bool is_set(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// One read of `pipe` (overlapped) into `buffer`: the bytes read, 0 at the end of the stream or
// once `give_up` is set, which cancels a read under way.
Result<std::size_t> read_or_give_up(HANDLE pipe, HANDLE io_done, HANDLE give_up,
                                    std::span<char> buffer) {
  for (;;) {
    if (is_set(give_up)) return std::size_t{0};
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_done;
    DWORD got = 0;
    if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped)) {
      const DWORD error = GetLastError();
      // Every process that held the write end has closed it: the end of the stream.
      if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
      if (error != ERROR_IO_PENDING) return fail(win::system_message(error));
      const std::array<HANDLE, 2> waits = {io_done, give_up};
      if (WaitForMultipleObjects(2, waits.data(), FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
      }
    }
    // The buffer and the OVERLAPPED are the system's until the read has finished, cancelled or
    // not: always wait for it.
    if (!GetOverlappedResult(pipe, &overlapped, &got, TRUE)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_OPERATION_ABORTED) return std::size_t{0};
      return fail(win::system_message(error));
    }
    // A zero-byte write of the child reads as zero bytes: not the end, read on.
    if (got > 0) return std::size_t{got};
  }
}

// What the waiter and the two readers share: the event that tells the readers to give up, and
// how many of them still read.
struct ReaderGroup {
  UniqueHandle give_up{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::mutex mutex;
  std::condition_variable finished;
  int reading = 2;

  void reader_done() {
    std::lock_guard lock(mutex);
    --reading;
    finished.notify_all();
  }
  // Waits at most `limit` for both readers to reach the end of their streams.
  bool wait_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return finished.wait_for(lock, limit, [this] { return reading == 0; });
  }
};

// Reads one output pipe to its end (or until the group gives up), one event per line.
template <class Line>
void read_pipe(HANDLE pipe, ReaderGroup& group, EventQueue& events) {
  UniqueHandle io_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io_done) {
    events.push(ProcessError{win::last_error_message()});
  } else {
    read_lines(
        [pipe, &io_done, &group](std::span<char> buffer) {
          return read_or_give_up(pipe, io_done.get(), group.give_up.get(), buffer);
        },
        [&events](std::string line) { events.push(Line{std::move(line)}); },
        [&events](std::string message) { events.push(ProcessError{std::move(message)}); });
  }
  group.reader_done();
}

// The limits of a server's job: everything in it is ended when the last handle to the job
// closes, which is when our process ends, however it ends ("End task", TerminateProcess, a
// crash). The server's own children start in the job too, and may not leave it.
constexpr DWORD kBoundLimits = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;

Result<void> set_job_limits(HANDLE job, DWORD flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = flags;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return fail(win::last_error_message());
  }
  return {};
}

// The job that holds one server and every process it starts. Only we hold it (not inheritable),
// in the child object and in the waiter, so the binding lasts while the server runs even when
// the child object is dropped. When the server's main process ends, or it is terminated, the
// whole job is ended with it: what the server started does not outlive it, unless the server was
// let outlive our program (the update hand-off leaves the server and all it started to the
// installer).
class ServerJob {
 public:
  static Result<std::shared_ptr<ServerJob>> make() {
    auto job = std::make_shared<ServerJob>();
    job->job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job->job_) return fail(win::last_error_message());
    if (auto set = set_job_limits(job->job_.get(), kBoundLimits); !set) {
      return std::unexpected(set.error());
    }
    return job;
  }

  bool assign(HANDLE process) { return AssignProcessToJobObject(job_.get(), process) != FALSE; }

  // Ends every process left in the job, unless they were let go.
  Result<void> end_all() {
    std::lock_guard lock(mutex_);
    if (let_go_) return {};
    if (!TerminateJobObject(job_.get(), 1)) return fail(win::last_error_message());
    return {};
  }

  Result<void> let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    // The job stays (its handle closes with us), but closing it no longer ends anything.
    return set_job_limits(job_.get(), 0);
  }

 private:
  std::mutex mutex_;
  UniqueHandle job_;
  bool let_go_ = false;
};

class WinChildProcess final : public ChildProcess {
 public:
  WinChildProcess(UniqueHandle process, UniqueHandle stdin_write, DWORD pid,
                  std::shared_ptr<ServerJob> job)
      : process_(std::move(process)),
        stdin_write_(std::move(stdin_write)),
        pid_(pid),
        job_(std::move(job)) {}

  // The main process first, so that its end (and its exit code 1) is what the waiter sees; then
  // whatever it started.
  Result<void> terminate() override {
    Result<void> ended = terminate_main();
    if (job_) {
      if (auto all = job_->end_all(); !all && ended) ended = std::unexpected(all.error());
    }
    return ended;
  }

  // Closing the input is the request: a console program has no SIGTERM.
  void request_stop() override { stdin_write_.reset(); }

  // The job is ended here too, not only by the waiter a moment later, so that what the server
  // started is gone when this says so.
  bool wait_until_gone(std::chrono::milliseconds limit) override {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return false;
    }
    if (job_) (void)job_->end_all();
    return true;
  }

  std::int64_t pid() const override { return pid_; }

  // The server gets a handle to the write end of its own input, so that our end closing when we
  // exit is not taken for a request to stop.
  Result<void> outlive_program() override {
    if (stdin_write_) {
      HANDLE given = nullptr;
      (void)DuplicateHandle(GetCurrentProcess(), stdin_write_.get(), process_.get(), &given, 0,
                            FALSE, DUPLICATE_SAME_ACCESS);
    }
    if (!job_) return {};
    return job_->let_go();
  }

 private:
  Result<void> terminate_main() {
    if (TerminateProcess(process_.get(), 1)) return {};
    const DWORD error = GetLastError();
    // Terminating a process that has already ended is refused with access denied.
    if (error == ERROR_ACCESS_DENIED && WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
      return {};
    }
    return fail(win::system_message(error));
  }

  UniqueHandle process_;
  UniqueHandle stdin_write_;  // never written; open until request_stop(), so the input never ends
  DWORD pid_;
  std::shared_ptr<ServerJob> job_;
};

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnCommand& command) {
  auto input = make_pipe();
  if (!input) return std::unexpected(input.error());
  auto output = make_output_pipe();
  if (!output) return std::unexpected(output.error());
  auto error_output = make_output_pipe();
  if (!error_output) return std::unexpected(error_output.error());
  for (HANDLE child_end : {input->read.get(), output->write.get(), error_output->write.get()}) {
    if (auto made = make_inheritable(child_end); !made) return std::unexpected(made.error());
  }

  // Only the three pipe ends go to the child, even when other handles of ours are inheritable.
  std::array<HANDLE, 3> inherited = {input->read.get(), output->write.get(),
                                     error_output->write.get()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    return fail(win::last_error_message());
  }
  struct ListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListCleanup() { DeleteProcThreadAttributeList(list); }
  } list_cleanup{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 sizeof(inherited), nullptr, nullptr)) {
    return fail(win::last_error_message());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->read.get();
  startup.StartupInfo.hStdOutput = output->write.get();
  startup.StartupInfo.hStdError = error_output->write.get();
  startup.lpAttributeList = attributes;

  std::vector<std::pair<std::wstring, std::wstring>> additions;
  for (const auto& [name, value] : command.env) {
    additions.emplace_back(win::widen(name), win::widen(value));
  }
  std::wstring environment = win::environment_block(win::current_environment(), additions);
  // No arguments: the command line is the program alone, quoted against spaces in its path.
  std::wstring command_line = L"\"" + command.program.native() + L"\"";

  // Without a job (none could be made) the server runs unbound, as below.
  auto made_job = ServerJob::make();
  std::shared_ptr<ServerJob> job = made_job ? std::move(*made_job) : nullptr;

  // Created suspended, so that it runs no instruction (and starts no process) outside the job.
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(command.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                          CREATE_SUSPENDED,
                      environment.data(), nullptr, &startup.StartupInfo, &info)) {
    return fail(win::last_error_message());
  }
  UniqueHandle thread(info.hThread);
  UniqueHandle process(info.hProcess);
  // A system that cannot nest jobs (before Windows 8), with us already in one, refuses: the server
  // then runs unbound, and the next start's check for a leftover server remains.
  if (job && !job->assign(process.get())) job.reset();
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const std::string message = win::last_error_message();
    TerminateProcess(process.get(), 1);
    return fail(message);
  }
  thread.reset();
  // The child has its ends now; ours must go, so that its exit ends our reads.
  input->read.reset();
  output->write.reset();
  error_output->write.reset();

  HANDLE waiter_process = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process.get(), GetCurrentProcess(), &waiter_process,
                       SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
    const std::string message = win::last_error_message();
    TerminateProcess(process.get(), 1);
    return fail(message);
  }

  auto events = std::make_shared<EventQueue>(1, 1);
  auto readers = std::make_shared<ReaderGroup>();
  if (!readers->give_up) {
    const std::string message = win::last_error_message();
    TerminateProcess(process.get(), 1);
    if (job) (void)job->end_all();
    return fail(message);
  }
  // Shared, so that a waiter that fails to start leaves the readers here rather than destroying
  // them while they run.
  auto threads = std::make_shared<std::array<std::thread, 2>>();
  UniqueHandle waiter_handle(waiter_process);
  try {
    (*threads)[0] = std::thread([events, readers, pipe = std::move(output->read)] {
      read_pipe<StdoutLine>(pipe.get(), *readers, *events);
    });
    (*threads)[1] = std::thread([events, readers, pipe = std::move(error_output->read)] {
      read_pipe<StderrLine>(pipe.get(), *readers, *events);
    });
    // The waiter joins the readers and is the queue's one producer. The end is the main
    // process's end: then the rest of the job goes, the readers get a moment to deliver what the
    // pipes hold, are told to give up what a process out of our reach may still write, and are
    // joined; only then is the end reported, as the queue's last event.
    std::thread([events, readers, threads, handle = std::move(waiter_handle), job]() mutable {
      const DWORD waited = WaitForSingleObject(handle.get(), INFINITE);
      const std::string wait_error =
          waited == WAIT_OBJECT_0 ? std::string() : win::last_error_message();
      std::string job_error;
      if (job) {
        if (auto ended = job->end_all(); !ended) job_error = ended.error().message;
        job.reset();
      }
      if (!readers->wait_all(kDrainAfterEnd)) {
        SetEvent(readers->give_up.get());
      }
      for (auto& reader : *threads) reader.join();
      if (!job_error.empty()) {
        events->push(
            ProcessError{"the processes the server started could not be ended: " + job_error});
      }
      DWORD code = 0;
      if (!wait_error.empty()) {
        events->push(ProcessError{wait_error});
      } else if (!GetExitCodeProcess(handle.get(), &code)) {
        events->push(ProcessError{win::last_error_message()});
      } else {
        events->push(Terminated{static_cast<std::int32_t>(code), std::nullopt});
      }
      events->producer_done();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to run it: end the server and all it started, and stop the readers that did
    // start. With the queue closed, a reader waiting to hand over a line is let through, and
    // nothing here waits for an event.
    TerminateProcess(process.get(), 1);
    if (job) (void)job->end_all();
    SetEvent(readers->give_up.get());
    events->producer_done();
    int started = 0;
    for (const auto& reader : *threads) started += reader.joinable() ? 1 : 0;
    std::unique_lock lock(readers->mutex);
    while (readers->reading > 2 - started) {
      lock.unlock();
      while (events->pop()) {
      }
      lock.lock();
      readers->finished.wait_for(lock, std::chrono::milliseconds(10));
    }
    lock.unlock();
    for (auto& reader : *threads) {
      if (reader.joinable()) reader.join();
    }
    return fail(e.what());
  }

  return SpawnedChild{std::make_unique<WinChildProcess>(std::move(process), std::move(input->write),
                                                        info.dwProcessId, std::move(job)),
                      events};
}

}  // namespace zivuzi::shell
