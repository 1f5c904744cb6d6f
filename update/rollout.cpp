/*
 * Derives two stable numbers from an installation's id, its place in a staged release and its
 * check offset, and turns a feed's Retry-After into a wait. Both numbers come from id_hash under
 * different labels, so neither has to be stored between checks. For a busy feed, parse_retry_after
 * gives the wait as asked, which may be zero or very long; bounded_feed_wait must then limit it
 * before it serves as a delay, and wait_text words it for the log.
 */
#include "update/rollout.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/format.hpp"
#include "common/rfc3339.hpp"
#include "update/sodium_init.hpp"

namespace zivuzi::update {
namespace {

// The first 8 bytes of a BLAKE2b-256 of `label`, the id and `extra`, as a number. The label keeps
// the place and the offset from following each other.
std::uint64_t id_hash(std::string_view label, const InstallationId& id, std::string_view extra) {
  ensure_sodium();
  crypto_generichash_state state;
  // The 32 here must equal the size given to the final call. BLAKE2b mixes the output length into
  // its state, so another length, label or input order would move installations to new places and
  // offsets.
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                            label.size());
  const unsigned char separator = 0;
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, id.bytes.data(), id.bytes.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(extra.data()),
                            extra.size());
  std::array<unsigned char, 32> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  std::uint64_t value = 0;
  // Reads the bytes as little-endian, digest[7] being the highest, so the number is the same on
  // machines of either byte order.
  for (int i = 7; i >= 0; --i) value = value << 8 | digest[static_cast<std::size_t>(i)];
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Running past the end is a failure, but text after the digits goes unnoticed: "061" read at 0
  // for two digits gives 6. Callers that need an exact field compare its size as well.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

bool known_day(std::string_view name, bool long_form) {
  static constexpr std::array<std::string_view, 7> kShort = {"Mon", "Tue", "Wed", "Thu",
                                                             "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 7> kLong = {
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (std::size_t i = 0; i < 7; ++i) {
    if (name == (long_form ? kLong[i] : kShort[i])) return true;
  }
  return false;
}

// "hh:mm:ss" at `pos`.
bool read_time(std::string_view text, std::size_t pos, DateTime& out) {
  auto hour = digits(text, pos, 2);
  auto minute = digits(text, pos + 3, 2);
  auto second = digits(text, pos + 6, 2);
  // A second that was read proves that pos + 7 exists, so the colon positions are in range. `out`
  // is written after the checks, so a failure leaves it untouched.
  if (!hour || !minute || !second || text.size() < pos + 8 || text[pos + 2] != ':' ||
      text[pos + 5] != ':') {
    return false;
  }
  out.hour = *hour;
  out.minute = *minute;
  out.second = *second;
  return true;
}

// The views point into `text`. A run of spaces separates like a single one, which lets asctime's
// padded "Nov  6" come out as two words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    if (pos > start) out.push_back(text.substr(start, pos - start));
  }
  return out;
}

// The three forms of an HTTP date, all in GMT.
std::optional<DateTime> parse_http_date(std::string_view text) {
  // The number of words tells the forms apart: six for IMF-fixdate, four for RFC 850, five for
  // asctime. Once a form is chosen, a bad field ends the reading rather than trying the next.
  const auto w = words(text);
  DateTime date;
  if (w.size() == 6 && w[0].size() == 4 && w[0].ends_with(',') &&
      known_day(w[0].substr(0, 3), false) && w[5] == "GMT") {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    auto day = w[1].size() == 2 ? digits(w[1], 0, 2) : std::nullopt;
    auto month = month_number(w[2]);
    auto year = w[3].size() == 4 ? digits(w[3], 0, 4) : std::nullopt;
    if (!day || !month || !year || w[4].size() != 8 || !read_time(w[4], 0, date)) {
      return std::nullopt;
    }
    date.day = *day;
    date.month = *month;
    date.year = *year;
  } else if (w.size() == 4 && w[0].ends_with(',') &&
             known_day(w[0].substr(0, w[0].size() - 1), true) && w[3] == "GMT") {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year names the nearest one that is
    // not more than 50 years ahead, which for this program's life is 20yy.
    const std::string_view d = w[1];
    auto day = digits(d, 0, 2);
    auto month = d.size() == 9 ? month_number(d.substr(3, 3)) : std::nullopt;
    auto year = digits(d, 7, 2);
    // A day that was read proves two characters and a month proves nine, so the order of these
    // tests keeps d[2] and d[6] in range.
    if (!day || !month || !year || d[2] != '-' || d[6] != '-' || w[2].size() != 8 ||
        !read_time(w[2], 0, date)) {
      return std::nullopt;
    }
    date.day = *day;
    date.month = *month;
    date.year = (*year >= 70 ? 1900 : 2000) + *year;
  } else if (w.size() == 5 && known_day(w[0], false)) {
    // asctime: "Sun Nov  6 08:49:37 1994".
    auto month = month_number(w[1]);
    std::optional<int> day;
    if (w[2].size() == 1) day = digits(w[2], 0, 1);
    if (w[2].size() == 2) day = digits(w[2], 0, 2);
    auto year = w[4].size() == 4 ? digits(w[4], 0, 4) : std::nullopt;
    if (!month || !day || !year || w[3].size() != 8 || !read_time(w[3], 0, date)) {
      return std::nullopt;
    }
    date.day = *day;
    date.month = *month;
    date.year = *year;
  } else {
    return std::nullopt;
  }
  // The calendar's own checks (day of the month, hours) are those of the RFC 3339 reader.
  auto two = [](int v) {
    std::string digits = std::to_string(v);
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    return digits;
  };
  const std::string checked = std::to_string(date.year) + "-" + two(date.month) + "-" +
                              two(date.day) + "T" + two(date.hour) + ":" + two(date.minute) + ":" +
                              two(date.second) + "Z";
  // A year below 1000 prints with fewer than four digits, which RFC 3339 does not allow.
  if (date.year < 1000) return std::nullopt;
  auto valid = parse_rfc3339(checked);
  if (!valid) return std::nullopt;
  return *valid;
}

std::string count_text(long long count, std::string_view unit) {
  return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

}  // namespace

Result<int> read_rollout_percent(const nlohmann::json& manifest) {
  auto it = manifest.find("rollout");
  if (it == manifest.end() || it->is_null()) return kWholeRollout;
  if (!it->is_object()) {
    return fail(
        format("invalid type for `rollout`: expected an object, found {}", it->type_name()));
  }
  auto percent = it->find("percent");
  if (percent == it->end()) return fail("missing field `percent` in `rollout`");
  // A number written 50.0 is a float to the JSON library and is refused. So is a null "percent",
  // though a null "rollout" means the whole share.
  if (!percent->is_number_integer()) {
    return fail(
        format("invalid type for `rollout.percent`: expected an integer from 0 to 100, "
               "found {}",
               percent->type_name()));
  }
  // The JSON parser stores a non-negative integer as unsigned and a negative one as signed.
  // Reading each as its own type keeps a value above the int64 range from wrapping before the
  // range check.
  if (percent->is_number_unsigned()) {
    const auto value = percent->get<std::uint64_t>();
    if (value <= 100) return static_cast<int>(value);
  } else {
    const auto value = percent->get<std::int64_t>();
    if (value >= 0 && value <= 100) return static_cast<int>(value);
  }
  return fail(
      format("invalid value for `rollout.percent`: {} is not from 0 to 100", percent->dump()));
}

double rollout_place(const InstallationId& id, std::string_view version) {
  // The top 53 bits as a fraction in [0, 1): exact in a double, so the place stays below 100.
  const std::uint64_t bits = id_hash("zivuzi rollout place", id, version) >> 11;
  // The divisor is 2^53, so the largest fraction is just under 1. With places from 0 to below 100,
  // a share of 0 reaches no installation and one of 100 reaches them all.
  return static_cast<double>(bits) / 9007199254740992.0 * 100.0;
}

std::chrono::seconds check_offset(const InstallationId& id) {
  const auto spread = static_cast<std::uint64_t>(kCheckSpread.count());
  // The remainder gives whole seconds from 0 to 3599. With no version in the hash, the offset
  // stays the same across releases.
  return std::chrono::seconds(
      static_cast<long long>(id_hash("zivuzi check offset", id, {}) % spread));
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // "-5" and "1.5" are not all digits, so they go to the date reader, which gives nothing for a
  // single word. The empty check above matters because all_of is true for no characters.
  if (std::all_of(value.begin(), value.end(), is_digit)) {
    // Anything of more than nine digits is far beyond the longest wait kept.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    long long seconds = 0;
    for (char c : value) seconds = seconds * 10 + (c - '0');
    return std::chrono::seconds(seconds);
  }
  auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const long long ahead = date->unix_seconds() - now_seconds;
  return std::chrono::seconds(ahead > 0 ? ahead : 0);
}

// A past date's 0 becomes 60 seconds, and the 999999999 of an overlong number becomes a day.
std::chrono::seconds bounded_feed_wait(std::chrono::seconds asked) {
  return std::clamp(asked, kShortestFeedWait, kLongestFeedWait);
}

std::string wait_text(std::chrono::seconds wait) {
  const long long total = wait.count();
  if (total < 60) return count_text(total, "second");
  // Rounds to the nearest minute: 89 seconds give 1, 90 give 2. The total is at least 60 here, so
  // at least one part below is added. 7500 seconds are 125 minutes: no days, 2 hours and 5
  // minutes.
  const long long minutes = (total + 30) / 60;
  const long long days = minutes / 1440;
  const long long hours = minutes % 1440 / 60;
  const long long rest = minutes % 60;
  std::string out;
  auto add = [&out](std::string part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (days > 0) add(count_text(days, "day"));
  if (hours > 0) add(count_text(hours, "hour"));
  if (rest > 0) add(count_text(rest, "minute"));
  return out;
}

}  // namespace zivuzi::update
