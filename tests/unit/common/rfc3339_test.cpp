// RFC 3339 date-time parsing: accepted forms with their values, and the messages for bad input.

#include "common/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zivuzi {
namespace {

// Feeds tables of texts to parse_rfc3339 and checks both sides of its result. Accepted texts are
// compared field by field and then as Unix seconds, which ties the written local time to its
// offset. Rejected texts must give the exact error message, including the position and the range
// it names. Each case runs under a trace of its text, so a failure shows which row it came from.
TEST(Rfc3339, ReadsValidDateTimes) {
  struct Case {
    const char* text;
    // These are the values as written, before the offset is applied; only unix_seconds is in UTC.
    int year, month, day, hour, minute, second;
    std::uint32_t nanos;
    // Signed minutes to subtract from the local time to reach UTC: "+01:30" is 90 and "-05:00" is
    // -300.
    int offset;
    std::int64_t unix_seconds;
  };
  // Many rows name the same instant: 16:37:26 less 90 minutes and 10:07:26 plus 300 minutes are
  // both 15:07:26 UTC, hence 1797433646. Fractions leave the seconds alone, and digits after the
  // ninth are cut, not rounded. The leap second 23:59:60 counts as the following midnight,
  // 1483228800.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 1970, 1, 1, 0, 0, 0, 0, 0, 0},
      {"2026-12-16T15:07:26Z", 2026, 12, 16, 15, 7, 26, 0, 0, 1797433646},
      {"2026-12-16t15:07:26z", 2026, 12, 16, 15, 7, 26, 0, 0, 1797433646},
      {"2026-12-16 15:07:26Z", 2026, 12, 16, 15, 7, 26, 0, 0, 1797433646},
      {"2026-12-16T16:37:26+01:30", 2026, 12, 16, 16, 37, 26, 0, 90, 1797433646},
      {"2026-12-16T10:07:26-05:00", 2026, 12, 16, 10, 7, 26, 0, -300, 1797433646},
      {"2026-12-16T15:07:26-00:00", 2026, 12, 16, 15, 7, 26, 0, 0, 1797433646},
      {"2026-12-16T15:07:26.5Z", 2026, 12, 16, 15, 7, 26, 500000000, 0, 1797433646},
      {"2026-12-16T15:07:26.123456789Z", 2026, 12, 16, 15, 7, 26, 123456789, 0, 1797433646},
      {"2026-12-16T15:07:26.1234567891234Z", 2026, 12, 16, 15, 7, 26, 123456789, 0, 1797433646},
      {"2024-02-29T23:59:59+23:59", 2024, 2, 29, 23, 59, 59, 0, 1439, 1709164859},
      {"2000-02-29T00:00:00Z", 2000, 2, 29, 0, 0, 0, 0, 0, 951782400},
      {"1969-12-31T23:59:59Z", 1969, 12, 31, 23, 59, 59, 0, 0, -1},
      {"2016-12-31T23:59:60Z", 2016, 12, 31, 23, 59, 60, 0, 0, 1483228800},
      {"0000-01-01T00:00:00Z", 0, 1, 1, 0, 0, 0, 0, 0, -62167219200},
      {"9999-12-31T23:59:59Z", 9999, 12, 31, 23, 59, 59, 0, 0, 253402300799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dt = parse_rfc3339(c.text);
    // Stops the whole test at the first text that fails to parse, since the checks below read the
    // parsed value.
    ASSERT_TRUE(dt) << dt.error().message;
    EXPECT_EQ(dt->year, c.year);
    EXPECT_EQ(dt->month, c.month);
    EXPECT_EQ(dt->day, c.day);
    EXPECT_EQ(dt->hour, c.hour);
    EXPECT_EQ(dt->minute, c.minute);
    EXPECT_EQ(dt->second, c.second);
    EXPECT_EQ(dt->nanosecond, c.nanos);
    EXPECT_EQ(dt->offset_minutes, c.offset);
    EXPECT_EQ(dt->unix_seconds(), c.unix_seconds);
  }
}

TEST(Rfc3339, RejectsBadInputWithAClearMessage) {
  struct Case {
    // A std::string rather than a char pointer, because one row holds a zero byte that would end a
    // C string early. Its length of 21 is 19 characters of date and time, the zero byte and the
    // "Z".
    std::string text;
    const char* message;
  };
  // Positions count bytes from zero, so the "U" after the 19 characters of date and time is at
  // position 19. A byte that is not printable ASCII is shown in hex, and for a multi-byte
  // character only its first byte is named. Day limits depend on year and month: 1900 is no leap
  // year, being divisible by 100 but not by 400, so its February ends at 28. Second 60 passes the
  // range check but is refused after minute 07, while 61 already fails the range.
  const Case cases[] = {
      {"", "empty string: expected an RFC 3339 date and time"},
      {"2026-13-01T00:00:00Z", "invalid month 13: expected 01 to 12"},
      {"2026-00-01T00:00:00Z", "invalid month 00: expected 01 to 12"},
      {"2026-12-16T25:00:00Z", "invalid hour 25: expected 00 to 23"},
      {"2026-12-16T24:00:00Z", "invalid hour 24: expected 00 to 23"},
      {"2026-12-16T15:60:00Z", "invalid minute 60: expected 00 to 59"},
      {"2026-12-16T15:07:61Z", "invalid second 61: expected 00 to 60"},
      {"2026-12-16T15:07:60Z",
       "invalid second 60: a leap second can only follow second 59 of a minute 59"},
      {"2026-12-32T00:00:00Z", "invalid day 32: expected 01 to 31 in 2026-12"},
      {"2026-12-00T00:00:00Z", "invalid day 00: expected 01 to 31 in 2026-12"},
      {"2026-04-31T00:00:00Z", "invalid day 31: expected 01 to 30 in 2026-04"},
      {"2023-02-29T00:00:00Z", "invalid day 29: expected 01 to 28 in 2023-02"},
      {"1900-02-29T00:00:00Z", "invalid day 29: expected 01 to 28 in 1900-02"},
      {"2026-12-16T15:07:26+24:00", "invalid offset hour 24: expected 00 to 23"},
      {"2026-12-16T15:07:26+01:60", "invalid offset minute 60: expected 00 to 59"},
      {"2026-12-16T15:07:26+0100",
       "unexpected '0' at position 22: expected ':' after the offset hour"},
      {"2026-12-16T15:07:26+01", "premature end of input: expected ':' after the offset hour"},
      {"2026-12-16T15:07:26", "premature end of input: expected a time offset (\"Z\" or +hh:mm)"},
      {"2026-12-16T15:07:26UTC",
       "unexpected 'U' at position 19: expected a time offset (\"Z\" or +hh:mm)"},
      {"2026-12-16T15:07:26ZZ", "trailing input at position 20: 'Z' after the time offset"},
      {"2026-12-16T15:07:26Z\n", "trailing input at position 20: byte 0x0A after the time offset"},
      {"2026-12-16", "premature end of input: expected 'T' and a time after the date"},
      {"2026-12-16_15:07:26Z", "unexpected '_' at position 10: expected 'T' between date and time"},
      {"26-12-16T15:07:26Z", "unexpected '-' at position 2: expected a digit of the year"},
      {"2026/12/16T15:07:26Z", "unexpected '/' at position 4: expected '-' after the year"},
      {"2026-1-16T15:07:26Z", "unexpected '-' at position 6: expected a digit of the month"},
      {"2026-12-16T15:07Z", "unexpected 'Z' at position 16: expected ':' after the minute"},
      {"2026-12-16T15:07:26.Z",
       "unexpected 'Z' at position 20: expected a digit after the decimal point"},
      {"2026-12-16T15:07:26.", "premature end of input: expected digits after the decimal point"},
      {"2026-12-16T1", "premature end of input: expected 2 digits for the hour"},
      {std::string("2026-12-16T15:07:26\0Z", 21),
       "unexpected byte 0x00 at position 19: expected a time offset (\"Z\" or +hh:mm)"},
      {"\xEF\xBC\x92"
       "026-12-16T15:07:26Z",
       "unexpected byte 0xEF at position 0: expected a digit of the year"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dt = parse_rfc3339(c.text);
    ASSERT_FALSE(dt);
    // The whole message is compared, so any rewording in the parser has to be made in this table
    // as well.
    EXPECT_EQ(dt.error().message, c.message);
  }
}

}  // namespace
}  // namespace zivuzi
