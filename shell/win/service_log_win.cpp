#include "shell/service_log.hpp"

namespace zivuzi::shell {

std::string_view service_log_readers() { return "administrators, from a program run as one"; }

}  // namespace zivuzi::shell
