/*
 * Turns a date-time text into a DateTime and a DateTime into Unix seconds. The parser walks the
 * text once from left to right through a small cursor, which reads fixed-width numbers and
 * required separators and puts positions, counted from zero, into its errors. A number is
 * range-checked before it is used further, and the first failure ends the parse, so a half-filled
 * DateTime never reaches the caller. The conversion back to seconds relies on the fields being in
 * the ranges the parser enforces.
 */
#include "common/rfc3339.hpp"

#include <string>

#include "common/format.hpp"

namespace zivuzi {
namespace {

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be 1 to 12, since it indexes the table directly; the parser checks it
// before calling.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1, so era -1 and year-of-era
  // 399, where plain division would give era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0 for 1 March. For 1 January the month term is (153 * 10 + 2) / 5
  // = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // Checking with 1970-01-01: era 4, year-of-era 369, doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Shows a printable character in quotes and the rest, including space, as a hex byte, so that
// control characters and parts of multi-byte characters don't end up raw in an error message.
std::string describe(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b < 0x7F) return format("'{}'", c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// Cursor over the text being parsed. It holds a view, so the text must outlive it. A failed read
// leaves the position on the offending character.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits as one number, naming `what` in errors.
  Result<int> digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size()) {
        return fail(format("premature end of input: expected {} digits for the {}", count, what));
      }
      char c = text_[pos_];
      if (c < '0' || c > '9') {
        return fail(format("unexpected {} at position {}: expected a digit of the {}", describe(c),
                           pos_, what));
      }
      // The largest count asked for is 4, so the value stays far below the limit of int.
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  Result<void> expect(char wanted, std::string_view after) {
    if (pos_ >= text_.size()) {
      return fail(format("premature end of input: expected '{}' after the {}", wanted, after));
    }
    if (text_[pos_] != wanted) {
      return fail(format("unexpected {} at position {}: expected '{}' after the {}",
                         describe(text_[pos_]), pos_, wanted, after));
    }
    ++pos_;
    return {};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check: call at_end() first.
  char peek() const { return text_[pos_]; }
  std::size_t pos() const { return pos_; }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string padded(int value, int width) {
  std::string s = std::to_string(value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

// Pads the value and both limits to the same width, so that month 13 reads "invalid month 13:
// expected 01 to 12".
Result<void> in_range(int value, int low, int high, std::string_view what, int width) {
  if (value >= low && value <= high) return {};
  return fail(format("invalid {} {}: expected {} to {}", what, padded(value, width),
                     padded(low, width), padded(high, width)));
}

}  // namespace

// Binds `var` to the value of a Result expression, or returns its error.
#define ZIVUZI_TRY(var, expr)                                      \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

// The offset is subtracted because local time east of UTC is ahead of it:
// 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0. Nanoseconds are left out, and second 60 adds up
// to the start of the next minute.
std::int64_t DateTime::unix_seconds() const {
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
}

Result<DateTime> parse_rfc3339(std::string_view text) {
  if (text.empty()) return fail("empty string: expected an RFC 3339 date and time");
  Reader in(text);
  DateTime dt;

  // The macro returns from this function on error and otherwise declares both `year_result` and
  // `year` in the current scope.
  ZIVUZI_TRY(year, in.digits(4, "year"));
  if (auto ok = in.expect('-', "year"); !ok) return std::unexpected(ok.error());
  ZIVUZI_TRY(month, in.digits(2, "month"));
  // Has to come before the day check, which uses the month as a table index.
  if (auto ok = in_range(month, 1, 12, "month", 2); !ok) return std::unexpected(ok.error());
  if (auto ok = in.expect('-', "month"); !ok) return std::unexpected(ok.error());
  ZIVUZI_TRY(day, in.digits(2, "day"));
  // The upper limit depends on year and month, so the message gets them appended: "invalid day 30:
  // expected 01 to 29 in 2024-02".
  if (auto ok = in_range(day, 1, days_in_month(year, month), "day", 2); !ok) {
    return fail(format("{} in {}-{}", ok.error().message, padded(year, 4), padded(month, 2)));
  }
  dt.year = year;
  dt.month = month;
  dt.day = day;

  if (in.at_end()) return fail("premature end of input: expected 'T' and a time after the date");
  if (char sep = in.peek(); sep == 'T' || sep == 't' || sep == ' ') {
    in.advance();
  } else {
    return fail(format("unexpected {} at position {}: expected 'T' between date and time",
                       describe(sep), in.pos()));
  }

  ZIVUZI_TRY(hour, in.digits(2, "hour"));
  if (auto ok = in_range(hour, 0, 23, "hour", 2); !ok) return std::unexpected(ok.error());
  if (auto ok = in.expect(':', "hour"); !ok) return std::unexpected(ok.error());
  ZIVUZI_TRY(minute, in.digits(2, "minute"));
  if (auto ok = in_range(minute, 0, 59, "minute", 2); !ok) return std::unexpected(ok.error());
  if (auto ok = in.expect(':', "minute"); !ok) return std::unexpected(ok.error());
  ZIVUZI_TRY(second, in.digits(2, "second"));
  if (auto ok = in_range(second, 0, 60, "second", 2); !ok) return std::unexpected(ok.error());
  // The hour is not restricted, because an offset can move a leap second away from 23:59 local
  // time.
  if (second == 60 && minute != 59) {
    return fail("invalid second 60: a leap second can only follow second 59 of a minute 59");
  }
  dt.hour = hour;
  dt.minute = minute;
  dt.second = second;

  if (!in.at_end() && in.peek() == '.') {
    in.advance();
    int count = 0;
    std::uint32_t nanos = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits after the ninth are consumed but not added; nine digits are at most 999999999,
      // which fits 32 bits. They must still be skipped, or they would be taken for the start of
      // the offset.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++count;
      in.advance();
    }
    if (count == 0) {
      return in.at_end() ? fail("premature end of input: expected digits after the decimal point")
                         : fail(format("unexpected {} at position {}: expected a digit after "
                                       "the decimal point",
                                       describe(in.peek()), in.pos()));
    }
    // Scales a short fraction to nanoseconds: ".5" has count 1, so 5 is multiplied by ten eight
    // times to 500000000. With nine or more digits the loop does not run.
    for (int i = count; i < 9; ++i) nanos *= 10;
    dt.nanosecond = nanos;
  }

  if (in.at_end()) return fail("premature end of input: expected a time offset (\"Z\" or +hh:mm)");
  char sign = in.peek();
  // offset_minutes keeps its initial 0.
  if (sign == 'Z' || sign == 'z') {
    in.advance();
  } else if (sign == '+' || sign == '-') {
    in.advance();
    ZIVUZI_TRY(offset_hour, in.digits(2, "offset hour"));
    if (auto ok = in_range(offset_hour, 0, 23, "offset hour", 2); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = in.expect(':', "offset hour"); !ok) return std::unexpected(ok.error());
    ZIVUZI_TRY(offset_minute, in.digits(2, "offset minute"));
    if (auto ok = in_range(offset_minute, 0, 59, "offset minute", 2); !ok) {
      return std::unexpected(ok.error());
    }
    // The sign covers hours and minutes together: "-08:30" becomes -(8 * 60 + 30) = -510.
    dt.offset_minutes = (sign == '-' ? -1 : 1) * (offset_hour * 60 + offset_minute);
  } else {
    return fail(format("unexpected {} at position {}: expected a time offset (\"Z\" or +hh:mm)",
                       describe(sign), in.pos()));
  }
  if (!in.at_end()) {
    return fail(format("trailing input at position {}: {} after the time offset", in.pos(),
                       describe(in.peek())));
  }
  return dt;
}

#undef ZIVUZI_TRY

}  // namespace zivuzi
