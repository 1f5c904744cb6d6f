#pragma once
// The two arguments that only ask something of the program: `--version` and `--help`. Each is
// answered on standard output before anything starts (no tray, no server, no hand-over to a copy
// that runs). Every other argument keeps its meaning: the program takes no options and passes
// its arguments on unread.

#include <string>
#include <string_view>
#include <vector>

namespace zivuzi::app {

enum class Request { kRun, kVersion, kHelp };

// What `args` (the program first) ask for: the first of `--version` and `--help` among them, or
// kRun when neither is there.
Request requested(const std::vector<std::string>& args);

// "Kestrova Zivuzi 1.4.0 (linux-aarch64, deb)" and a line feed: the version, the platform the
// program was built for and its installer kind, as the log's start line names them.
std::string version_answer(std::string_view version, std::string_view platform,
                           std::string_view installer_kind);

// A short usage for `program` (the name it was started by): what the program does, that it takes
// no options, what a second start does and where its log is (`log_path`).
std::string help_answer(std::string_view program, std::string_view log_path);

}  // namespace zivuzi::app
