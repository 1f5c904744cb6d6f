#pragma once
// The system's text for an errno value, as the Linux shell parts put it into their errors.

#include <string>
#include <system_error>

namespace zivuzi::shell {

// The system's message for the errno value `code`, e.g. "No such file or directory".
inline std::string os_message(int code) { return std::system_category().message(code); }

}  // namespace zivuzi::shell
