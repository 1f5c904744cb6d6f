// The desktop shell on Linux: a GLib main loop on the main thread and the D-Bus tray.

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "shell/app_shell.hpp"
#include "shell/linux/dbus_tray.hpp"
#include "shell/linux/glib_app_shell.hpp"

namespace zivuzi::shell {
namespace {

constexpr const char* kLoopEnded = "the event loop has ended";

// What the shell, its menu items and waiting callers share; outlives the shell while a menu
// item handle is still held somewhere.
class LoopCore : public std::enable_shared_from_this<LoopCore> {
 public:
  LoopCore()
      : context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        main_thread_(std::this_thread::get_id()) {}
  ~LoopCore() {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext* context() const { return context_; }
  GMainLoop* loop() const { return loop_; }

  bool on_main_thread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
  }
  void set_main_thread() {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
  }

  void post(std::function<void()> task) { run_in(context_, std::move(task)); }

  Result<void> invoke(std::function<void()> task) {
    if (on_main_thread()) {
      task();
      return {};
    }
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(mutex_);
      if (ended_) return fail(kLoopEnded);
      pending_.insert(pending);
    }
    post([self = shared_from_this(), pending, task = std::move(task)] {
      {
        std::lock_guard lock(self->mutex_);
        if (pending->abandoned) return;
      }
      task();
      std::lock_guard lock(self->mutex_);
      pending->done = true;
      self->pending_.erase(pending);
      self->changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending->done || pending->abandoned; });
    if (!pending->done) return fail(kLoopEnded);
    return {};
  }

  void set_running() {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_ && !ended_;
  }

  // The loop has stopped: callers still waiting are released with an error.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (const auto& pending : pending_) pending->abandoned = true;
    pending_.clear();
    changed_.notify_all();
  }

  // The tray, taken out under the lock so that it is removed once.
  void set_tray(std::shared_ptr<DbusTray> tray) {
    std::lock_guard lock(mutex_);
    tray_ = std::move(tray);
  }
  std::shared_ptr<DbusTray> take_tray() {
    std::lock_guard lock(mutex_);
    return std::move(tray_);
  }
  bool has_tray() const {
    std::lock_guard lock(mutex_);
    return tray_ != nullptr;
  }
  std::shared_ptr<DbusTray> tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }

 private:
  struct Pending {
    bool done = false;
    bool abandoned = false;
  };

  GMainContext* context_;
  GMainLoop* loop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id main_thread_;
  bool running_ = false;
  bool ended_ = false;
  std::unordered_set<std::shared_ptr<Pending>> pending_;
  std::shared_ptr<DbusTray> tray_;
};

class GlibMenuItem : public MenuItem {
 public:
  GlibMenuItem(std::shared_ptr<LoopCore> core, std::weak_ptr<DbusTray> tray, std::size_t index)
      : core_(std::move(core)), tray_(std::move(tray)), index_(index) {}

  Result<void> set_text(std::string text) override {
    Result<void> result = fail("the tray has been removed");
    auto apply = [&] {
      if (auto tray = tray_.lock()) result = tray->set_label(index_, text);
    };
    if (auto ran = core_->invoke(apply); !ran) return ran;
    return result;
  }

  Result<void> set_checked(bool checked) override {
    return on_tray([&](DbusTray& tray) { return tray.set_checked(index_, checked); });
  }

  Result<void> set_enabled(bool enabled) override {
    return on_tray([&](DbusTray& tray) { return tray.set_enabled(index_, enabled); });
  }

 private:
  template <typename Change>
  Result<void> on_tray(const Change& change) {
    Result<void> result = fail("the tray has been removed");
    auto apply = [&] {
      if (auto tray = tray_.lock()) result = change(*tray);
    };
    if (auto ran = core_->invoke(apply); !ran) return ran;
    return result;
  }

  std::shared_ptr<LoopCore> core_;
  std::weak_ptr<DbusTray> tray_;
  std::size_t index_;
};

class GlibAppShell : public AppShell {
 public:
  explicit GlibAppShell(AppShellOptions options)
      : core_(std::make_shared<LoopCore>()), args_(std::move(options.args)) {}

  ~GlibAppShell() override {
    unwatch_end_signals();
    remove_tray();
  }

  int run(RunEventHandler on_event) override {
    core_->set_main_thread();
    handler_ = std::move(on_event);
    ThreadDefaultContext as_default(core_->context());
    // Before the ready event, so that a signal that arrives while the start-up hook runs waits
    // for the loop instead of ending the process with the server just started.
    watch_end_signals();
    core_->set_running();
    RunEvent ready = ReadyEvent{};
    handler_(ready);
    g_main_loop_run(core_->loop());
    core_->end();
    RunEvent exit = ExitEvent{exit_code_};
    handler_(exit);
    remove_tray();
    if (end_signal_ != 0) end_by_signal(end_signal_);
    unwatch_end_signals();
    if (exit_code_ == kRestartExitCode) restart_program();
    return exit_code_;
  }

  void post(std::function<void()> task) override { core_->post(std::move(task)); }

  Result<void> invoke(std::function<void()> task) override {
    return core_->invoke(std::move(task));
  }

  bool on_main_thread() const override { return core_->on_main_thread(); }

  void request_exit(int code) override {
    core_->post([this, code] {
      RunEvent event = ExitRequestedEvent{code};
      handler_(event);
      if (code == kRestartExitCode || !std::get<ExitRequestedEvent>(event).prevent_exit) {
        exit_code_ = code;
        g_main_loop_quit(core_->loop());
      }
    });
  }

  Result<std::vector<std::shared_ptr<MenuItem>>> create_tray(TraySpec spec) override {
    if (core_->has_tray()) return fail("the tray has already been created");
    const std::size_t count = spec.menu.size();
    std::vector<bool> separators;
    for (const MenuEntry& entry : spec.menu) separators.push_back(entry.separator);
    ThreadDefaultContext as_default(core_->context());
    auto tray = DbusTray::create(std::move(spec), core_->context());
    if (!tray) return std::unexpected(tray.error());
    std::shared_ptr<DbusTray> shared = std::move(*tray);
    std::vector<std::shared_ptr<MenuItem>> items;
    for (std::size_t i = 0; i < count; ++i) {
      items.push_back(separators[i] ? nullptr : std::make_shared<GlibMenuItem>(core_, shared, i));
    }
    g_signal_connect(shared->connection(), "closed", G_CALLBACK(+on_bus_closed), this);
    core_->set_tray(std::move(shared));
    return items;
  }

  Result<void> set_tooltip(std::string text) override {
    Result<void> result = fail("there is no tray");
    auto apply = [&] {
      if (auto tray = core_->tray()) result = tray->set_tooltip(text);
    };
    if (auto ran = core_->invoke(apply); !ran) return ran;
    return result;
  }

  Result<void> set_tray_state(TrayState state) override {
    Result<void> result = fail("there is no tray");
    auto apply = [&] {
      if (auto tray = core_->tray()) result = tray->set_state(state);
    };
    if (auto ran = core_->invoke(apply); !ran) return ran;
    return result;
  }

  void cleanup_before_exit() override {
    if (core_->running() && !core_->on_main_thread()) {
      if (core_->invoke([this] { remove_tray(); })) return;
    }
    remove_tray();
  }

  GMainContext* context() const { return core_->context(); }
  std::shared_ptr<DbusTray> tray() const { return core_->tray(); }

 private:
  void remove_tray() {
    if (auto tray = core_->take_tray()) tray->remove();
  }

  // SIGTERM (a service manager's stop, the end of the session), SIGINT (Ctrl-C) and SIGHUP (the
  // terminal went away) end the loop the way a restart does, but cannot be refused. GLib's
  // handler only notes the signal; the callback below runs on the main thread like any event.
  void watch_end_signals() {
    for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
      signal_watches_[i] = {this, kEndSignals[i]};
      GSource* source = g_unix_signal_source_new(kEndSignals[i]);
      g_source_set_callback(source, G_SOURCE_FUNC(+on_end_signal), &signal_watches_[i], nullptr);
      g_source_attach(source, core_->context());
      signal_sources_[i] = source;
    }
  }

  // GLib puts the default action back once the last watch of a signal is gone.
  void unwatch_end_signals() {
    for (GSource*& source : signal_sources_) {
      if (source == nullptr) continue;
      g_source_destroy(source);
      g_source_unref(source);
      source = nullptr;
    }
  }

  struct SignalWatch {
    GlibAppShell* shell = nullptr;
    int signal = 0;
  };

  static gboolean on_end_signal(gpointer data) {
    const auto* watch = static_cast<const SignalWatch*>(data);
    watch->shell->end_as_by_signal(watch->signal);
    return G_SOURCE_CONTINUE;
  }

  // Ends the loop as `signal` would; the first of several such ends counts.
  void end_as_by_signal(int signal) {
    if (end_signal_ != 0) return;
    end_signal_ = signal;
    exit_code_ = 128 + signal;
    g_main_loop_quit(core_->loop());
  }

  // The session bus went away (the session ended, or its daemon died): the tray is gone and can
  // never come back, so the program ends as SIGTERM would end it, and frees the port and the
  // single-instance lock for the next session. Our own close at clean-up is not that.
  static void on_bus_closed(GDBusConnection*, gboolean remote_peer_vanished, GError*,
                            gpointer data) {
    if (remote_peer_vanished) static_cast<GlibAppShell*>(data)->end_as_by_signal(SIGTERM);
  }

  // Ends the process by `signal` with its default action, now that the server and the tray are
  // gone, so that whoever started us sees the signal as the cause of the end (a shell reports
  // 128 + its number; a service manager counts it as a clean stop).
  [[noreturn]] void end_by_signal(int signal) {
    unwatch_end_signals();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);  // not reached: the default action of these signals ends us
  }

  // Replaces this process with a new run of the same program and arguments.
  void restart_program() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
      std::cerr << "Failed to restart: " << error.message() << std::endl;
      return;
    }
    std::vector<std::string> args = args_;
    if (args.empty()) args.push_back(exe.string());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::cout.flush();
    std::fflush(nullptr);
    ::execv(exe.c_str(), argv.data());
    std::cerr << "Failed to restart: " << std::generic_category().message(errno) << std::endl;
  }

  static constexpr std::array<int, 3> kEndSignals = {SIGTERM, SIGINT, SIGHUP};

  std::shared_ptr<LoopCore> core_;
  std::vector<std::string> args_;
  RunEventHandler handler_;
  int exit_code_ = 0;
  int end_signal_ = 0;  // the signal that ended the loop; main thread only
  std::array<SignalWatch, kEndSignals.size()> signal_watches_;
  std::array<GSource*, kEndSignals.size()> signal_sources_{};
};

}  // namespace

GMainContext* main_context_of(AppShell& shell) {
  auto* glib = dynamic_cast<GlibAppShell*>(&shell);
  return glib == nullptr ? nullptr : glib->context();
}

GDBusConnection* tray_connection_of(AppShell& shell) {
  auto* glib = dynamic_cast<GlibAppShell*>(&shell);
  if (glib == nullptr) return nullptr;
  auto tray = glib->tray();
  if (!tray || tray->connection() == nullptr) return nullptr;
  return G_DBUS_CONNECTION(g_object_ref(tray->connection()));
}

Result<std::unique_ptr<AppShell>> make_app_shell(AppShellOptions options) {
  return std::make_unique<GlibAppShell>(std::move(options));
}

std::vector<std::string> command_line_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + std::max(argc, 0));
}

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void run_in(GMainContext* context, std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace zivuzi::shell
