// Edge coverage for AFL++ from GCC's own instrumentation. Code built with
// -fsanitize-coverage=trace-pc calls this hook at the start of every basic block; it records the
// pair (previous block, this block) in AFL++'s coverage map the way AFL's classic instrumentation
// does. AFL++'s run-time (afl-compiler-rt.o) supplies the map, the fork server and persistent
// mode, and its libFuzzer-style driver calls the targets, so GCC-built targets fuzz at full speed
// without AFL++'s compiler wrappers. This file itself must be built without the instrumentation.
#include <cstdint>

extern "C" {
// AFL++'s coverage map: a dummy until the fork server maps the shared one; 64 KiB by default.
extern std::uint8_t* __afl_area_ptr;

void __sanitizer_cov_trace_pc();
}

namespace {
constexpr std::uintptr_t kMapMask = (1u << 16) - 1;
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = ((pc ^ (pc >> 16)) * 0x9E3779B1u >> 8) & kMapMask;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
