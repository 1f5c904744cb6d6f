#pragma once
// The release a package was signed as. Our release tool signs every setup with the trusted
// comment "kestrova-zivuzi <version> <platform>", and the signature's global signature covers that
// comment. The release manifest itself is not signed, so without this check a feed (or whoever
// sits between us and it) could offer an old, genuinely signed setup under a higher version number
// and have it installed over a newer one.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi::update {

// The first word of our trusted comments.
inline constexpr std::string_view kReleaseCommentProduct = "kestrova-zivuzi";

// Offered version, signed version, running version.
inline constexpr std::string_view kSignedVersionMismatchText =
    "The update package offered as version {} is signed as version {}, so it is refused; "
    "version {} stays";
// Offered platform (this program's), signed platform, running version.
inline constexpr std::string_view kSignedPlatformMismatchText =
    "The update package offered for {} is signed for {}, so it is refused; version {} stays";

// What a trusted comment of our form names.
struct SignedRelease {
  std::string version;   // as written, e.g. "1.5.0"
  std::string platform;  // "<target>-<arch>", e.g. "windows-x86_64"
};

// Reads a trusted comment of exactly our form: three non-empty words separated by single spaces,
// the first kReleaseCommentProduct. Anything else (minisign's own "timestamp:... file:...", a
// comment written by hand) gives nothing: such packages are judged by their signature alone.
std::optional<SignedRelease> parse_release_comment(std::string_view trusted_comment);

// This program's platform as the release tool writes it: "<target>-<arch>".
std::string program_platform();

// For a package whose signature has verified: when its trusted comment is of our form, the
// version in it must be the offered one (compared as semantic versions; leading "v"s are ignored
// as in the manifest) and the platform in it must be `platform`. Errors name both sides and the
// running version `current_version`; comments of any other form pass.
Result<void> check_signed_release(std::string_view trusted_comment,
                                  std::string_view offered_version, std::string_view platform,
                                  std::string_view current_version);

}  // namespace zivuzi::update
