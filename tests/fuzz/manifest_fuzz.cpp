// Release manifest reading on arbitrary bytes: read as JSON, then as a manifest, then looked up
// for platforms. Must never crash; what reads back must be consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "update/release_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The non-throwing parse: a discarded value is what a body that is not JSON gives.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto manifest = zivuzi::update::read_release_manifest(value);
  if (!manifest) {
    if (manifest.error().message.empty()) std::abort();
    return 0;
  }
  // The version prints in a form that reads back as the same version.
  auto again = zivuzi::parse_semver(manifest->version.to_string());
  if (!again || !(*again == manifest->version)) std::abort();
  // Exactly one of the two forms is present.
  if (manifest->platforms.has_value() == manifest->flat.has_value()) std::abort();
  const std::vector<std::string> keys = {"windows-x86_64-nsis", "windows-x86_64", "linux-x86_64"};
  auto download = zivuzi::update::find_download(*manifest, keys);
  if (manifest->flat && !download) std::abort();
  if (download && download->url.empty()) std::abort();
  return 0;
}
