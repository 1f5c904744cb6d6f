#pragma once
// The fixed facts about the bridge server that several parts of the program share.

#include <cstdint>
#include <functional>
#include <string_view>

namespace zivuzi::server {

// The server's port, passed to it as PORT and probed by the status monitor.
inline constexpr std::uint16_t kZivuziPort = 9876;
// Base name of the server executable shipped beside ours.
inline constexpr std::string_view kServerBaseName = "hublet";
// The variable that tells the server it runs under our shell.
inline constexpr std::string_view kShellMarkerVariable = "ZIVUZI_SHELL";

// The file in the application data directory that the server is handed (config/data_files.hpp
// names the log and the update trigger).
inline constexpr std::string_view kConfigFileName = "config.json";

// What the server supervision reports for the tray's status line; the tray owns the texts.
// kStopped: a server that had been running ended, and the next start is awaited.
enum class ServerStatus { kStarting, kRunning, kFailedToStart, kStopped };
// Shows a status; failures to change the display are the receiver's to ignore.
using StatusSink = std::function<void(ServerStatus)>;

}  // namespace zivuzi::server
