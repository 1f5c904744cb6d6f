#include "shell/service_log.hpp"

namespace zivuzi::shell {

std::string service_log_readers(const std::filesystem::path&) {
  return "administrators, from a program run as one";
}

}  // namespace zivuzi::shell
