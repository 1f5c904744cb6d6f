/*
 * Parses semantic versions, writes them back as text and orders them. The parser first cuts the
 * text at the separators of build metadata and pre-release, then splits the remaining core into
 * exactly three numbers, and finally checks the identifier lists. Identifiers are kept as text, so
 * numeric ones of any length survive and are compared without converting them. The comparison goes
 * on to build metadata when the rest is equal, so two versions are equal only if their build lists
 * match as well.
 */
#include "common/semver.hpp"

#include <algorithm>
#include <charconv>

#include "common/format.hpp"

namespace zivuzi {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

Result<std::uint64_t> parse_core_number(std::string_view text, std::string_view field) {
  if (text.empty()) return fail(format("empty {} version number", field));
  if (!all_digits(text)) {
    return fail(format("unexpected character in {} version number: \"{}\"", field, text));
  }
  // A lone "0" is valid, "01" is not.
  if (text.size() > 1 && text[0] == '0') {
    return fail(format("invalid leading zero in {} version number", field));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be all digits here, so the failure left is overflow, as with
  // 18446744073709551616.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(format("value of {} version number exceeds u64::MAX", field));
  }
  return value;
}

// Splits at dots and checks the parts one by one. An empty text, a doubled dot and a dot at either
// end all give an empty part and fail.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  if (text.empty()) return fail(format("empty identifier segment in {}", what));
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // Without a further dot the count is npos, which makes substr take the rest of the text.
    std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return fail(format("empty identifier segment in {}", what));
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return fail(format("unexpected character in {} identifier: \"{}\"", what, id));
    }
    // Leading zeros are refused just for purely numeric pre-release identifiers: "01" fails, while
    // "0a" passes, and so does "01" in build metadata.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail(format("invalid leading zero in pre-release identifier \"{}\"", id));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Identifier order shared by pre-release and build metadata.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // Compare numerically without overflow: strip leading zeros, then by length, then text.
    auto strip = [](const std::string& s) {
      std::size_t i = s.find_first_not_of('0');
      return i == std::string::npos ? std::string_view{} : std::string_view(s).substr(i);
    };
    auto sa = strip(a), sb = strip(b);
    // With leading zeros gone, the longer number is the larger: "10" beats "9" by length 2 to 1.
    // At equal length, text order is numeric order.
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    // Same value but different zeros, possible in build metadata: "01" ranks above "1". Without
    // this step two different texts would compare equal.
    return a.size() <=> b.size();
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  // Byte order, so upper case sorts before lower case: "RC" is less than "beta".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_list(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // Equal as far as the shorter list goes, so the longer one is greater: "beta" is less than
  // "beta.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = format("{}.{}.{}", major, minor, patch);
  // Puts `sep` before the first identifier and dots before the others; an empty list adds nothing.
  auto append = [&out](char sep, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? sep : '.';
      out += ids[i];
    }
  };
  append('-', pre);
  append('+', build);
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  std::string_view core = text, pre, build;
  bool has_pre = false, has_build = false;
  // The plus is looked for first because build metadata may contain hyphens: "1.0.0+a-b" has build
  // "a-b" and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Cuts at the first hyphen, so later ones stay in the identifier: "1.0.0-a-b" has pre-release
  // "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    // Remembers that the separator was there even if nothing follows it. "1.0.0-" therefore
    // reaches parse_identifiers with an empty text and fails instead of passing as "1.0.0".
    has_pre = true;
  }
  SemVer v;
  std::string_view fields[3];
  std::size_t n = 0, start = 0;
  while (true) {
    std::size_t dot = core.find('.', start);
    if (n == 3) return fail("unexpected character '.' after patch version number");
    fields[n++] = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // n is the number of fields found, so "1.2" reports the patch number as the one that is absent.
  if (n < 3) {
    return fail(format("unexpected end of input while parsing {} version number",
                       n == 1 ? "minor" : "patch"));
  }
  auto major = parse_core_number(fields[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_core_number(fields[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_core_number(fields[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // An empty pre-release list ranks above any non-empty one.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Here both lists are empty or both are filled, so an empty one no longer meets a filled one.
  if (auto c = compare_list(a.pre, b.pre); c != 0) return c;
  return compare_list(a.build, b.build);
}

}  // namespace zivuzi
