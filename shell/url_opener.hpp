#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace zivuzi::shell {

// Opens an address with the user's default handler (the browser for web addresses): the
// Windows shell's execute function, or `xdg-open` from PATH started detached on Linux.
Result<void> open_url(const std::string& url);

// Opens a file with the user's default handler for its type: on Linux its file:// address
// (every byte but an unreserved character or '/' percent-encoded) through open_url(); on Windows
// the shell's execute function on the file (Notepad for a .log file unless the user chose another,
// and Notepad where no handler is registered for the type).
Result<void> open_file(const std::filesystem::path& file);

}  // namespace zivuzi::shell
