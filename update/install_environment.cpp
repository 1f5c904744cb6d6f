#include <cstdlib>

#include "shell/app_shell.hpp"
#include "shell/installer_launcher.hpp"
#include "shell/paths.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace zivuzi::update {

InstallEnvironment default_install_environment() {
  InstallEnvironment env;
  env.make_client = shell::make_http_client;
  env.temp_dir = shell::temp_dir();
  env.system_root = []() -> std::optional<std::string> {
    const char* value = std::getenv("SYSTEMROOT");
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  env.launch = shell::launch_installer;
  // At once: no exit handlers, no static destructors, while other threads still run.
  env.exit_process = [](int status) { shell::end_process(status); };
  return env;
}

}  // namespace zivuzi::update
