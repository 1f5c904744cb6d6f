#pragma once
// The arguments that choose what the program does instead of running in the tray: `--version`
// and `--help` are answered on standard output before anything starts (no tray, no server, no
// hand-over to a copy that runs); `--status` and `--restart-server` ask the bridge that runs (the
// service, or the user's own copy) and end; `--service` runs the service role;
// `--configure-service` is the Windows Installer package's step that sets up the installed
// service (not in the usage: it is the package's, not a user's). Every other
// argument keeps its meaning: it is passed on unread.

#include <string>
#include <string_view>
#include <vector>

namespace zivuzi::app {

enum class Request { kRun, kVersion, kHelp, kStatus, kRestartServer, kService, kConfigureService };

// What `args` (the program first) ask for: the first of the options above among them, or kRun
// when none is there.
Request requested(const std::vector<std::string>& args);

// "Kestrova Zivuzi 1.4.0 (linux-aarch64, deb)" and a line feed: the version, the platform the
// program was built for and its installer kind, as the log's start line names them.
std::string version_answer(std::string_view version, std::string_view platform,
                           std::string_view installer_kind);

// A short usage for `program` (the name it was started by): what the program does, its options,
// what a second start does and where its log is (`log_path`).
std::string help_answer(std::string_view program, std::string_view log_path);

}  // namespace zivuzi::app
