#pragma once
// Semantic versions (semver 2.0.0) with full precedence, build metadata breaking ties.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zivuzi {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build metadata identifiers

  // Canonical text: "1.5.0", "1.4.0-beta.1", "1.4.0+build.7".
  std::string to_string() const;
};

// Parses a complete version text such as "1.4.0-rc.1+abc". Leading "v" is not accepted here:
// callers that allow it strip it first. Errors say what is wrong and where.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch; a version with a pre-release part is lower than the same
// version without one; pre-release identifiers compare numerically when both are numeric,
// numeric below alphanumeric, otherwise as ASCII; a shorter list of equal prefix is lower.
// When all that is equal, build metadata decides the same way, so 1.4.0+build.7 > 1.4.0.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare(a, b); }

}  // namespace zivuzi
