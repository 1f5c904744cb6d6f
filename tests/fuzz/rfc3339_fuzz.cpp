// RFC 3339 parsing on arbitrary bytes: no crash, and every accepted date-time is in range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dt = zivuzi::parse_rfc3339(text);
  if (!dt) {
    if (dt.error().message.empty()) std::abort();
    return 0;
  }
  if (dt->year < 0 || dt->year > 9999 || dt->month < 1 || dt->month > 12 || dt->day < 1 ||
      dt->day > 31 || dt->hour < 0 || dt->hour > 23 || dt->minute < 0 || dt->minute > 59 ||
      dt->second < 0 || dt->second > 60 || dt->nanosecond > 999999999 ||
      dt->offset_minutes < -1439 || dt->offset_minutes > 1439) {
    std::abort();
  }
  // 0000-01-01 minus a day of offset up to 9999-12-31 plus one.
  const std::int64_t t = dt->unix_seconds();
  if (t < -62167305600 || t > 253402387200) std::abort();
  return 0;
}
