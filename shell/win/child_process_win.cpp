
// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include <array>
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

Result<void> make_inheritable(HANDLE handle) {
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return fail(win::last_error_message());
  }
  return {};
}

// Reads one output pipe to its end, one event per line.
template <class Line>
void read_pipe(HANDLE pipe, EventQueue& events) {
  read_lines(
      [pipe](std::span<char> buffer) -> Result<std::size_t> {
        for (;;) {
          DWORD got = 0;
          if (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            // A zero-byte write of the child reads as zero bytes: not the end, read on.
            if (got > 0) return std::size_t{got};
            continue;
          }
          const DWORD error = GetLastError();
          // The child closed its end (it ended): the end of the stream, not an error.
          if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
          return fail(win::system_message(error));
        }
      },
      [&events](std::string line) { events.push(Line{std::move(line)}); },
      [&events](std::string message) { events.push(ProcessError{std::move(message)}); });
}

// The limits of the job that binds a server to our program's life.
constexpr DWORD kBoundLimits = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                               // The server's own children are not the job's: they are not ours
                               // to end.
                               JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;

Result<void> set_job_limits(HANDLE job, DWORD flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = flags;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return fail(win::last_error_message());
  }
  return {};
}

// A job of its own for one process, which kills it when the last handle to the job closes: that
// is when our process ends, however it ends ("End task", TerminateProcess, a crash). Only we
// hold it (not inheritable), in the record and in the waiter, so the binding lasts while the
// process runs even when the record is dropped.
Result<std::shared_ptr<UniqueHandle>> make_binding_job() {
  auto job = std::make_shared<UniqueHandle>(CreateJobObjectW(nullptr, nullptr));
  if (!*job) return fail(win::last_error_message());
  if (auto set = set_job_limits(job->get(), kBoundLimits); !set) {
    return std::unexpected(set.error());
  }
  return job;
}

class WinChildProcess final : public ChildProcess {
 public:
  WinChildProcess(UniqueHandle process, UniqueHandle stdin_write, DWORD pid,
                  std::shared_ptr<UniqueHandle> job)
      : process_(std::move(process)),
        stdin_write_(std::move(stdin_write)),
        pid_(pid),
        job_(std::move(job)) {}

  Result<void> terminate() override {
    if (TerminateProcess(process_.get(), 1)) return {};
    const DWORD error = GetLastError();
    // Terminating a process that has already ended is refused with access denied.
    if (error == ERROR_ACCESS_DENIED && WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
      return {};
    }
    return fail(win::system_message(error));
  }

  // Closing the input is the request: a console program has no SIGTERM.
  void request_stop() override { stdin_write_.reset(); }

  bool wait_until_gone(std::chrono::milliseconds limit) override {
    return WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

  std::int64_t pid() const override { return pid_; }

  // The job stays (its handle closes with us), but closing it no longer kills anything. The
  // server gets a handle to the write end of its own input, so that our end closing when we exit
  // is not taken for a request to stop.
  Result<void> outlive_program() override {
    if (stdin_write_) {
      HANDLE given = nullptr;
      (void)DuplicateHandle(GetCurrentProcess(), stdin_write_.get(), process_.get(), &given, 0,
                            FALSE, DUPLICATE_SAME_ACCESS);
    }
    if (!job_) return {};
    return set_job_limits(job_->get(), JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
  }

 private:
  UniqueHandle process_;
  UniqueHandle stdin_write_;  // never written; open until request_stop(), so the input never ends
  DWORD pid_;
  std::shared_ptr<UniqueHandle> job_;
};

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnCommand& command) {
  auto input = make_pipe();
  if (!input) return std::unexpected(input.error());
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto error_output = make_pipe();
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
  auto made_job = make_binding_job();
  std::shared_ptr<UniqueHandle> job = made_job ? std::move(*made_job) : nullptr;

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
  if (job && !AssignProcessToJobObject(job->get(), process.get())) job.reset();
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
  std::thread stdout_reader(
      [events, pipe = std::move(output->read)] { read_pipe<StdoutLine>(pipe.get(), *events); });
  std::thread stderr_reader([events, pipe = std::move(error_output->read)] {
    read_pipe<StderrLine>(pipe.get(), *events);
  });
  // The waiter owns the readers and is the queue's one producer: the end is reported, and the
  // queue closed, only after both streams have ended.
  std::thread([events, handle = UniqueHandle(waiter_process), bound = job,
               out = std::move(stdout_reader), err = std::move(stderr_reader)]() mutable {
    const DWORD waited = WaitForSingleObject(handle.get(), INFINITE);
    const std::string wait_error =
        waited == WAIT_OBJECT_0 ? std::string() : win::last_error_message();
    bound.reset();  // the process has ended: nothing left to bind
    out.join();
    err.join();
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

  return SpawnedChild{std::make_unique<WinChildProcess>(std::move(process), std::move(input->write),
                                                        info.dwProcessId, std::move(job)),
                      events};
}

}  // namespace zivuzi::shell
