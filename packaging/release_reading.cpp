#include "packaging/release_reading.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/semver.hpp"
#include "common/url.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

namespace zivuzi::packaging {

bool read_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

std::string file_name_of(std::string_view url_text) {
  auto url = parse_url(url_text);
  std::string path = url ? std::string(url->path) : std::string(url_text);
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<update::ReleaseManifest> read_release_as_installed(
    const std::filesystem::path& manifest_path, const std::string& pubkey,
    const std::string& endpoint, const std::string& version_text) {
  // What the released program checks at its start: a failure there would end every copy.
  auto settings = update::read_updater_settings(
      nlohmann::json{{"endpoints", nlohmann::json::array({endpoint})}, {"pubkey", pubkey}});
  if (!settings)
    return fail("the program's update settings fail at start: " + settings.error().message);
  if (auto key = update::decode_public_key(pubkey); !key) {
    return fail("the compiled-in public key does not read: " + key.error().message);
  }

  std::string manifest_text;
  if (!read_file(manifest_path, manifest_text))
    return fail("cannot read " + manifest_path.string());
  const auto json = nlohmann::json::parse(manifest_text, nullptr, false);
  if (json.is_discarded()) return fail(manifest_path.string() + " is not JSON");
  auto manifest = update::read_release_manifest(json);
  if (!manifest) return fail("the manifest does not read: " + manifest.error().message);
  auto version = parse_semver(version_text);
  if (!version) return fail("not a version: " + version_text);
  if (manifest->version.to_string() != version->to_string()) {
    return fail("the manifest announces " + manifest->version.to_string() + ", not " +
                version->to_string());
  }
  return manifest;
}

}  // namespace zivuzi::packaging
