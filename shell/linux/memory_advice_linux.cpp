#include <sys/mman.h>

#include <cstdint>

#include "shell/memory_advice.hpp"

namespace zivuzi::shell {

void advise_bulk_fill(void* data, std::size_t size) {
  // Huge pages cover whole, aligned 2 MiB blocks; the ragged ends stay as they are.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const auto last = (begin + size) & ~(kHugePage - 1);
  if (data == nullptr || last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zivuzi::shell
