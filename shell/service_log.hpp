#pragma once
// Who may read the service's log on this platform, in words for a notification.

#include <filesystem>
#include <string>

namespace zivuzi::shell {

// Who may read `log`, as far as this user can see: Linux the file's own mode and group (root,
// and the group when the file lets it read); where the file's folder keeps this user from looking
// at it, the group that the folder lets in, for what the file allows. Windows: the service's
// folder in ProgramData is for the system, administrators and the service's account alone.
std::string service_log_readers(const std::filesystem::path& log);

}  // namespace zivuzi::shell
