#pragma once
// Linux-only access to the GLib side of the shell, for the other Linux shell parts that attach
// sources to the main thread's loop.

#include <gio/gio.h>
#include <glib.h>

#include <functional>

#include "shell/app_shell.hpp"

namespace zivuzi::shell {

// Runs `task` once from `context`'s loop; any thread may call it.
void run_in(GMainContext* context, std::function<void()> task);

// The main context that `shell`'s loop runs, or nullptr when `shell` is not the GLib shell.
GMainContext* main_context_of(AppShell& shell);

// The session-bus connection of `shell`'s tray (a new reference), or nullptr when there is no
// tray on a bus. Main thread.
GDBusConnection* tray_connection_of(AppShell& shell);

// Makes `context` the calling thread's default context for as long as it lives, so that GIO
// objects created meanwhile deliver their callbacks there.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace zivuzi::shell
