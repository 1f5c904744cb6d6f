#pragma once

#include <string>

#include "common/error.hpp"

namespace zivuzi::shell {

// Opens an address with the user's default handler (the browser for web addresses): the
// Windows shell's execute function, or `xdg-open` from PATH started detached on Linux.
Result<void> open_url(const std::string& url);

}  // namespace zivuzi::shell
