#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";

enum class InstallerKind { kZip, kNsis, kMsi };

// The kind of a package from its first bytes, the first match winning: a zip local-file,
// end-of-archive or spanning signature ("PK" 03 04, 05 06, 07 08, or "PK00PK" 03 04), "MZ" for an
// NSIS installer, D0 CF 11 E0 A1 B1 1A E1 for an MSI database. Anything else fails.
Result<InstallerKind> detect_installer_kind(std::span<const std::uint8_t> package);

}  // namespace zivuzi::update
