#pragma once
// The release a package was signed as. Our release tool signs every package with the trusted
// comment release_comment(version, platform), "kestrova-zivuzi <version> <platform>", and the
// signature's global signature covers that comment. The release manifest itself is not signed, so
// without this check a feed (or whoever sits between us and it) could offer an old, genuinely
// signed setup under a higher version number and have it installed over a newer one. A package
// whose comment names no release of ours is refused as well: every package the release tool ever
// made names its release, so anything else was not signed as one.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi::update {

// The first word of our trusted comments.
inline constexpr std::string_view kReleaseCommentProduct = "kestrova-zivuzi";

// The product's name, the comment's form (release_comment with placeholders), running version.
inline constexpr std::string_view kNotSignedAsReleaseText =
    "The update package is not signed as a release of {} (its trusted comment does not read "
    "\"{}\"), so it is refused; version {} stays";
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

// The trusted comment the release tool signs a package of `version` for `platform` with:
// "kestrova-zivuzi <version> <platform>". The one place that writes the form; scripts/release
// writes it once more in its sign_package.
std::string release_comment(std::string_view version, std::string_view platform);

// Reads a trusted comment of exactly that form: three non-empty words separated by single spaces,
// the first kReleaseCommentProduct. Anything else (minisign's own "timestamp:... file:...", a
// comment written by hand or by another product's tool) gives nothing.
std::optional<SignedRelease> parse_release_comment(std::string_view trusted_comment);

// This program's platform as the release tool writes it: "<target>-<arch>".
std::string program_platform();

// For a package whose signature has verified: its trusted comment must be of our form, the version
// in it the offered one (compared as semantic versions; leading "v"s are ignored as in the
// manifest) and the platform in it `platform`. Errors name the running version `current_version`
// and, for a release other than the offered one, both sides.
Result<void> check_signed_release(std::string_view trusted_comment,
                                  std::string_view offered_version, std::string_view platform,
                                  std::string_view current_version);

}  // namespace zivuzi::update
