/*
 * Answers the configure step with a fixed error and changes nothing here.
 */
#include "shell/service_install.hpp"

namespace zivuzi::shell {

Result<void> configure_installed_service() {
  return fail(
      "--configure-service is the Windows package's step; the unit file sets up the "
      "service here");
}

}  // namespace zivuzi::shell
