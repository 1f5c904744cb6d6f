// Semantic-version parsing on arbitrary bytes: no crash, canonical text reads back, and the
// ordering is consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two versions from one input: split at the first newline, if any.
  std::string_view first = text, second = "1.4.0";
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    first = text.substr(0, nl);
    second = text.substr(nl + 1);
  }
  auto a = zivuzi::parse_semver(first);
  if (!a) {
    if (a.error().message.empty()) std::abort();
    return 0;
  }
  if (a->to_string() != first) std::abort();  // valid input is already canonical
  auto again = zivuzi::parse_semver(a->to_string());
  if (!again || zivuzi::compare(*a, *again) != 0) std::abort();
  auto b = zivuzi::parse_semver(second);
  if (b) {
    auto ab = zivuzi::compare(*a, *b);
    auto ba = zivuzi::compare(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  }
  return 0;
}
