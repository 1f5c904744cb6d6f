#include "shell/service_log.hpp"

namespace zivuzi::shell {

std::string_view service_log_readers() { return "root and members of the group kestrova-zivuzi"; }

}  // namespace zivuzi::shell
