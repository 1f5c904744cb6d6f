#pragma once
// The release check: asks the updater's endpoints whether a newer version exists.

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "shell/http_client.hpp"
#include "update/update_description.hpp"
#include "update/updater.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kNoReleaseJsonError =
    "Could not fetch a valid release JSON from the remote";

// Asks the endpoints in order, each with a new client from `make_client`, and reads the first
// valid release manifest. Gives the update when its version is above the current one, nothing
// when it is not or when an endpoint answers 204, or an error: a failed request (when no later
// endpoint gives a manifest), a body that cannot be read or is not JSON, an invalid manifest,
// kNoReleaseJsonError when no endpoint answered 2xx, or the fallback-platforms text when the
// manifest has no package for this platform (also when it is not newer). Blocks until done.
Result<std::optional<UpdateDescription>> check_for_update(
    const Updater& updater, const shell::HttpClientFactory& make_client);

}  // namespace zivuzi::update
