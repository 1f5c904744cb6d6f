#pragma once
// Turning an endpoint template into the address a release check asks.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/url.hpp"

namespace zivuzi::update {

// Percent-encodes the bytes 0x00-0x1F, 0x7F, 0x80-0xFF and '+' (upper-case hex); everything else
// is kept, so "1.4.0+abc" becomes "1.4.0%2Babc".
std::string encode_version(std::string_view version);

// Replaces the placeholders in the endpoint's URL text, first in their percent-encoded path form
// ("%7B%7Bcurrent_version%7D%7D", then target, arch, bundle_type), then as written in a query
// ("{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}"), and parses the result.
// The version is encoded with encode_version; the other values are used as given.
Result<Url> fill_endpoint(const Url& endpoint, std::string_view current_version,
                          std::string_view target, std::string_view arch,
                          std::string_view installer_kind);

}  // namespace zivuzi::update
