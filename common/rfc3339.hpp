#pragma once
// RFC 3339 date-time texts, such as "2026-12-16T15:07:26Z" or "2026-12-16T16:07:26.5+01:00".

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi {

struct DateTime {
  int year = 0;                  // 0000 to 9999
  int month = 0;                 // 1 to 12
  int day = 0;                   // 1 to the month's length
  int hour = 0;                  // 0 to 23
  int minute = 0;                // 0 to 59
  int second = 0;                // 0 to 60; 60 only for a leap second, in a minute's 59th
  std::uint32_t nanosecond = 0;  // digits past the ninth are dropped
  int offset_minutes = 0;        // east of UTC; "Z" and "-00:00" read as 0

  // Seconds since 1970-01-01T00:00:00Z; a leap second counts as the next second's start.
  std::int64_t unix_seconds() const;
};

// Parses one complete date-time. The date and time are separated by "T", "t" or a space; the
// offset is "Z", "z" or "+hh:mm"/"-hh:mm". Errors name the part that is wrong and why, e.g.
// "invalid month 13: expected 01 to 12".
Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace zivuzi
