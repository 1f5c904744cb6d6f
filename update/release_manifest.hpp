#pragma once
// The release manifest an update endpoint answers with, and where its package is found.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/semver.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kPubDateErrorPrefix = "invalid value for `pub_date`: ";
inline constexpr std::string_view kUrlNotSetError =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSetError =
    "the `signature` field was not set on the updater response";

// Where one platform's package is and its signature.
struct ReleaseDownload {
  std::string url;        // the package address, normalised
  std::string signature;  // base64 of the minisign signature file
};

struct ReleaseManifest {
  SemVer version;                       // "version" (or "name"), leading 'v's removed
  std::optional<std::string> notes;     // kept, not shown
  std::optional<std::string> pub_date;  // valid RFC 3339 text
  // The "platforms" form: platform key to download. Absent in the flat form.
  std::optional<std::map<std::string, ReleaseDownload, std::less<>>> platforms;
  std::optional<ReleaseDownload> flat;  // the flat form's "url" and "signature"
  // "rollout": {"percent": N}: the share of installations that an automatic check offers it to
  // (update/rollout.hpp); 100 without the member.
  int rollout_percent = 100;
};

// Reads a JSON value as a release manifest. Members other than those above are ignored; null
// counts as absent for the optional ones. Errors: the exact texts above for a bad "pub_date" and
// for a flat manifest without "url" or "signature"; otherwise a message naming the member.
Result<ReleaseManifest> read_release_manifest(const nlohmann::json& value);

// The download for the first of `keys` that the platforms form has, or the flat form's. Fails
// with "None of the fallback platforms `[...]` were found in the response `platforms` object".
Result<ReleaseDownload> find_download(const ReleaseManifest& manifest,
                                      const std::vector<std::string>& keys);

}  // namespace zivuzi::update
