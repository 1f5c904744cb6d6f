/*
 * Tells callers that Linux programs carry no file-name extension.
 */
#include "shell/executable_extension.hpp"

namespace zivuzi::shell {

// The view's data() is null; rely on its size.
std::string_view executable_extension() { return {}; }

}  // namespace zivuzi::shell
