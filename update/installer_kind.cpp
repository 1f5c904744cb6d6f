/*
 * Tells the package kind by comparing its first bytes with a table of signatures; the file name
 * plays no part.
 */
#include "update/installer_kind.hpp"

#include <algorithm>
#include <array>

namespace zivuzi::update {
namespace {

struct Signature {
  std::string_view bytes;
  InstallerKind kind;
};

using namespace std::string_view_literals;
// No entry is the beginning of another, so at most one can match and their order does not matter.
constexpr std::array kSignatures = {
    Signature{"PK\x03\x04"sv, InstallerKind::kZip},
    Signature{"PK\x05\x06"sv, InstallerKind::kZip},
    Signature{"PK\x07\x08"sv, InstallerKind::kZip},
    Signature{"PK00PK\x03\x04"sv, InstallerKind::kZip},
    Signature{"MZ"sv, InstallerKind::kNsis},
    Signature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, InstallerKind::kMsi},
};

}  // namespace

Result<InstallerKind> detect_installer_kind(std::span<const std::uint8_t> package) {
  for (const auto& signature : kSignatures) {
    // The length test must come first: std::equal reads as many package bytes as the signature
    // has. An empty package thus matches nothing.
    if (package.size() >= signature.bytes.size() &&
        std::equal(signature.bytes.begin(), signature.bytes.end(), package.begin(),
                   [](char expected, std::uint8_t actual) {
                     return static_cast<std::uint8_t>(expected) == actual;
                   })) {
      return signature.kind;
    }
  }
  return fail(std::string(kInvalidBinaryFormat));
}

}  // namespace zivuzi::update
