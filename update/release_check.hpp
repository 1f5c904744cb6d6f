#pragma once
// The release check: asks the updater's endpoints whether a newer version exists.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "shell/http_client.hpp"
#include "update/update_description.hpp"
#include "update/updater.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kNoReleaseJsonError =
    "Could not fetch a valid release JSON from the remote";

// The largest release manifest read: 1 MiB. A manifest is a few hundred bytes; the bound keeps a
// feed that answers with something else (a package, a proxy's page without end, a hostile host)
// from filling memory. A longer answer ends the check with the refusal of body_limit.hpp: "The
// release manifest is 52428800 bytes, larger than the 1048576 bytes this program accepts".
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::string_view kManifestSubject = "release manifest";

// Asks the endpoints in order, each with a new client from `make_client`, and reads the first
// valid release manifest. Gives the update when its version is above the current one, nothing
// when it is not or when an endpoint answers 204, or an error: a failed request (when no later
// endpoint gives a manifest), a body that cannot be read, is longer than `max_manifest_bytes` or
// is not JSON (these end the check at once), an invalid manifest, kNoReleaseJsonError when no
// endpoint answered 2xx, or the fallback-platforms text when the manifest has no package for this
// platform (also when it is not newer). Blocks until done.
//
// `feed_wait`, when given, is set to the wait that an endpoint answering 429 or 503 asked for in
// its Retry-After (the longest, when several did) if the check found no manifest, and emptied
// otherwise.
Result<std::optional<UpdateDescription>> check_for_update(
    const Updater& updater, const shell::HttpClientFactory& make_client,
    std::size_t max_manifest_bytes = kMaxManifestBytes,
    std::optional<std::chrono::seconds>* feed_wait = nullptr);

}  // namespace zivuzi::update
