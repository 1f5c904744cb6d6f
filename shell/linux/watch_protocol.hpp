#pragma once
// What the program and its watcher, the small program zivuzi-watch (shell/linux/watch/main.cpp),
// agree on. A running program may start the watcher of a newer installation (a package upgrade
// replaces both files while the old program runs on), so this stays as it is:
//
//   zivuzi-watch SOCKET PIDFD
//
// SOCKET and PIDFD are the numbers of two descriptors above the standard streams: one end of a
// stream socket pair whose other end only the program holds, and a pidfd of the server. The
// watcher makes itself nobody's child: the process that was started ends as soon as the watcher
// runs, with status 0, or with another status when it could not start one. Then the watcher
// waits. One byte kRelease on the socket dismisses it; when a descriptor comes with that byte
// (SCM_RIGHTS: the write end of the server's standard input), the watcher holds it open until the
// server ends, and kills nothing. The end of the stream (the program is gone) makes it kill the
// server through the pidfd, and the server's process group when the server leads one (the
// watcher learns the server's process ID from the pidfd). When the server ends, the watcher ends
// what is left of that group (SIGTERM, then SIGKILL after a grace) and then itself. (A watcher
// that predates the descriptor closes it at once; a program that predates it sends none.)

namespace zivuzi::shell::watch {

inline constexpr const char* kProgramName = "zivuzi-watch";

// The byte that dismisses the watcher and leaves the server running.
inline constexpr char kRelease = 'r';

// The status of a start that found its arguments or descriptors wrong.
inline constexpr int kStatusUsage = 2;

}  // namespace zivuzi::shell::watch
