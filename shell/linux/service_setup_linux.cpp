#include <cstdlib>
#include <string>
#include <system_error>

#include "shell/service_setup.hpp"

namespace zivuzi::shell {
namespace {

// systemd's folder variables may list several folders, separated by colons: the first is ours.
std::filesystem::path first_folder(const char* variable, const char* otherwise) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] != '/') return otherwise;
  const std::string text(value);
  return text.substr(0, text.find(':'));
}

}  // namespace

ServiceFolders service_folders() {
  return {first_folder("STATE_DIRECTORY", "/var/lib/kestrova-zivuzi"),
          first_folder("LOGS_DIRECTORY", "/var/log/kestrova-zivuzi")};
}

bool service_enabled() {
  // What `systemctl enable` leaves behind, read directly: asking systemd would need its bus,
  // which a desktop session in a container or a chroot may not reach.
  std::error_code ignored;
  return std::filesystem::exists(
      "/etc/systemd/system/multi-user.target.wants/kestrova-zivuzi.service", ignored);
}

}  // namespace zivuzi::shell
