#pragma once
// The record of the server we started, kept in the application data directory so that a later
// run can end a server that outlived its program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/process_identity.hpp"

namespace zivuzi::server {

inline constexpr std::string_view kServerRecordFileName = ".server-record";

// The record as text: "pid=<n>", "start_time=<n>", "boot=<boot>" (left out when the identity names
// no boot) and "executable=<UTF-8 path>" lines, in that order, each ended by a line feed.
std::string format_server_record(const shell::ProcessIdentity& server);
// Nothing for text that is not such a record.
std::optional<shell::ProcessIdentity> parse_server_record(std::string_view text);

// Writes the record (through a temporary file and a rename, so a reader never sees half of it).
Result<void> write_server_record(const std::filesystem::path& file,
                                 const shell::ProcessIdentity& server);
// Removes the record in `file` when, and only when, it still names `server` (process ID and start
// time): the record of a server started since stays. Returns whether it removed it. Writing and
// removing are one at a time within the program, so no record written meanwhile is lost.
bool remove_server_record_of(const std::filesystem::path& file,
                             const shell::ProcessIdentity& server);
// The record in `file`; nothing when there is none or it cannot be read.
std::optional<shell::ProcessIdentity> read_server_record(const std::filesystem::path& file);

}  // namespace zivuzi::server
