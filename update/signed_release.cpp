/*
 * Ties a signed package to the release being offered, using the trusted comment as a record of
 * product, version and platform. One function writes that comment and another splits it again; the
 * check compares the parts with the offer. It works on text alone, so the comment's signature must
 * be verified separately before the answer means anything.
 */
#include "update/signed_release.hpp"

#include "common/format.hpp"
#include "common/semver.hpp"
#include "config/app_context.hpp"
#include "shell/platform.hpp"

namespace zivuzi::update {
namespace {

// The same version, read as the manifest's is read. A signed text that is no version at all
// matches nothing.
bool same_version(std::string_view signed_text, std::string_view offered_text) {
  while (signed_text.starts_with('v')) signed_text.remove_prefix(1);
  while (offered_text.starts_with('v')) offered_text.remove_prefix(1);
  // Comparing parsed versions rather than text lets "v1.2.0" match "1.2.0". If either side does
  // not parse, the answer is false, even for identical texts.
  const auto signed_version = parse_semver(signed_text);
  const auto offered = parse_semver(offered_text);
  return signed_version && offered && *signed_version == *offered;
}

}  // namespace

// parse_release_comment() can split this again only if version and platform are non-empty and
// contain no space.
std::string release_comment(std::string_view version, std::string_view platform) {
  return format("{} {} {}", kReleaseCommentProduct, version, platform);
}

std::optional<SignedRelease> parse_release_comment(std::string_view trusted_comment) {
  const auto first = trusted_comment.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  if (trusted_comment.substr(0, first) != kReleaseCommentProduct) return std::nullopt;
  const auto rest = trusted_comment.substr(first + 1);
  const auto second = rest.find(' ');
  if (second == std::string_view::npos) return std::nullopt;
  const auto version = rest.substr(0, second);
  const auto platform = rest.substr(second + 1);
  // Requires exactly three parts with single spaces between them. A doubled space after the
  // product leaves the version empty, and a fourth word shows up as a space in the platform; both
  // are refused.
  if (version.empty() || platform.empty() || platform.find(' ') != std::string_view::npos) {
    return std::nullopt;
  }
  return SignedRelease{std::string(version), std::string(platform)};
}

std::string program_platform() {
  return format("{}-{}", shell::build_os_name(), shell::build_arch());
}

Result<void> check_signed_release(std::string_view trusted_comment,
                                  std::string_view offered_version, std::string_view platform,
                                  std::string_view current_version) {
  const auto signed_as = parse_release_comment(trusted_comment);
  if (!signed_as) {
    // The placeholders go through release_comment() so that the message shows the same layout the
    // parser expects.
    return fail(format(kNotSignedAsReleaseText, config::kProductName,
                       release_comment("<version>", "<platform>"), current_version));
  }
  if (!same_version(signed_as->version, offered_version)) {
    return fail(
        format(kSignedVersionMismatchText, offered_version, signed_as->version, current_version));
  }
  // An exact, case-sensitive comparison; no fallback platform keys are tried.
  if (signed_as->platform != platform) {
    return fail(
        format(kSignedPlatformMismatchText, platform, signed_as->platform, current_version));
  }
  return {};
}

}  // namespace zivuzi::update
