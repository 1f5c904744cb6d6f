// release-check-deb: reads a finished release the way an installed copy from the Debian package
// will, with the program's own code, and says what would make those copies reject it.
//
//   release-check-deb MANIFEST PACKAGE PUBKEY_BASE64 ENDPOINT VERSION
//
// MANIFEST is the release's latest.json, PACKAGE its .deb, PUBKEY_BASE64 and ENDPOINT the update
// settings compiled into the released Linux program, VERSION the release's version. Checks: the
// program's settings are accepted at its start; the manifest reads as a release manifest of that
// version; a copy installed from the package (installer kind deb) finds an entry under the
// platform keys it asks for, whose address names the package; the signature verifies over the
// package with the compiled-in key; the package is a Debian binary package. Such a copy
// downloads nothing, but the entry is what tells it that a newer release exists.
// Exit status 0 when all hold; otherwise 1, with the first problem on standard error.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/semver.hpp"
#include "common/url.hpp"
#include "update/minisign.hpp"
#include "update/release_manifest.hpp"
#include "update/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zivuzi;

// An ar archive whose first member is debian-binary: how dpkg recognises a binary package.
constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary   ";

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "release-check-deb: %s\n", message.c_str());
  return 1;
}

std::string file_name_of(std::string_view url_text) {
  auto url = parse_url(url_text);
  std::string path = url ? std::string(url->path) : std::string(url_text);
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: release-check-deb MANIFEST PACKAGE PUBKEY_BASE64 ENDPOINT VERSION\n");
    return 2;
  }
  const fs::path manifest_path = argv[1];
  const fs::path package_path = argv[2];
  const std::string pubkey = argv[3];
  const std::string endpoint = argv[4];
  const std::string version_text = argv[5];

  auto settings = update::read_updater_settings(
      nlohmann::json{{"endpoints", nlohmann::json::array({endpoint})}, {"pubkey", pubkey}});
  if (!settings)
    return refuse("the program's update settings fail at start: " + settings.error().message);
  if (auto key = update::decode_public_key(pubkey); !key) {
    return refuse("the compiled-in public key does not read: " + key.error().message);
  }

  std::string manifest_text;
  if (!read_file(manifest_path, manifest_text))
    return refuse("cannot read " + manifest_path.string());
  const auto json = nlohmann::json::parse(manifest_text, nullptr, false);
  if (json.is_discarded()) return refuse(manifest_path.string() + " is not JSON");
  auto manifest = update::read_release_manifest(json);
  if (!manifest) return refuse("the manifest does not read: " + manifest.error().message);
  auto version = parse_semver(version_text);
  if (!version) return refuse("not a version: " + version_text);
  if (manifest->version.to_string() != version->to_string()) {
    return refuse("the manifest announces " + manifest->version.to_string() + ", not " +
                  version->to_string());
  }

  update::Updater deb_copy;
  deb_copy.os_name = "linux";
  deb_copy.arch = "x86_64";
  deb_copy.installer_kind = "deb";
  auto download = update::find_download(*manifest, deb_copy.platform_keys());
  if (!download) return refuse(download.error().message);
  const std::string name = package_path.filename().string();
  if (file_name_of(download->url) != name) {
    return refuse("the manifest's address " + download->url + " does not name " + name);
  }

  std::string package;
  if (!read_file(package_path, package)) return refuse("cannot read " + package_path.string());
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  if (auto verified = update::verify_package(pubkey, download->signature, bytes); !verified) {
    return refuse("the signature of " + name +
                  " does not verify with the compiled-in key: " + verified.error().message);
  }
  if (!package.starts_with(kDebMagic)) return refuse(name + " is not a Debian binary package");
  std::printf("release-check-deb: %s %s verifies as installed copies will read it\n",
              manifest_path.string().c_str(), version->to_string().c_str());
  return 0;
}
