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
#include "packaging/release_reading.hpp"
#include "update/minisign.hpp"
#include "update/release_manifest.hpp"
#include "update/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zivuzi;
using packaging::file_name_of;
using packaging::read_file;

// An ar archive whose first member is debian-binary: how dpkg recognises a binary package.
constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary   ";

int refuse(const std::string& message) {
  std::fprintf(stderr, "release-check-deb: %s\n", message.c_str());
  return 1;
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

  auto manifest =
      packaging::read_release_as_installed(manifest_path, pubkey, endpoint, version_text);
  if (!manifest) return refuse(manifest.error().message);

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
              manifest_path.string().c_str(), manifest->version.to_string().c_str());
  return 0;
}
