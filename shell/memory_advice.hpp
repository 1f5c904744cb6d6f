#pragma once

#include <cstddef>

namespace zivuzi::shell {

// Tells the system that the memory at [data, data + size) is about to be filled from front to
// back in one go, so it may back it with large pages (Linux: transparent huge pages, which cut
// the page faults of a large download buffer by a factor of 512). Only a hint: nothing changes
// in what the memory holds, and where it does not apply nothing happens.
void advise_bulk_fill(void* data, std::size_t size);

}  // namespace zivuzi::shell
