#include "shell/memory_advice.hpp"

namespace zivuzi::shell {

// Large pages on Windows need a privilege that a normal user does not hold; there is nothing to
// advise.
void advise_bulk_fill(void*, std::size_t) {}

}  // namespace zivuzi::shell
