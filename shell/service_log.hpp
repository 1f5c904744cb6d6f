#pragma once
// Who may read the service's log on this platform, in words for a notification.

#include <string_view>

namespace zivuzi::shell {

// Linux: the log folder is the service's user's and group's (mode 0750); Windows: the service's
// folder in ProgramData is for the system, administrators and the service's account alone.
std::string_view service_log_readers();

}  // namespace zivuzi::shell
