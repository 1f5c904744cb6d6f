// release-check: reads a finished release the way an installed Windows copy of the program will,
// with the program's own code, and says what would make those copies reject it.
//
//   release-check MANIFEST SETUP PUBKEY_BASE64 ENDPOINT VERSION [MSI]
//
// MANIFEST is the release's latest.json, SETUP its setup executable, PUBKEY_BASE64 and ENDPOINT
// the update settings compiled into the released program, VERSION the release's version. Checks:
// the released program's settings are accepted at its start (an https endpoint, a readable key);
// the manifest reads as a release manifest of that version; a Windows NSIS installation finds its
// package under the platform keys it asks for, and that address names the setup file; the
// signature verifies over the setup with the compiled-in key, and its trusted comment names this
// release ("kestrova-zivuzi VERSION windows-x86_64": installed copies refuse a package signed as
// another release than offered); the setup is an NSIS executable.
// With MSI, the same for a copy installed from the MSI: its platform keys lead to the MSI, whose
// signature verifies and which reads as a Windows Installer database. (scripts/release reads the
// MSI's own tables, its ProductVersion and UpgradeCode, with msiinfo.)
// Exit status 0 when all hold; otherwise 1, with the first problem on standard error.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/semver.hpp"
#include "common/url.hpp"
#include "packaging/release_reading.hpp"
#include "update/installer_kind.hpp"
#include "update/minisign.hpp"
#include "update/release_manifest.hpp"
#include "update/signed_release.hpp"
#include "update/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zivuzi;
using packaging::file_name_of;
using packaging::read_file;

int refuse(const std::string& message) {
  std::fprintf(stderr, "release-check: %s\n", message.c_str());
  return 1;
}

// What an installed Windows copy of `installer_kind` downloads, checked against `package_path`:
// the manifest's address names it, its signature verifies with `pubkey` and its trusted comment
// names the manifest's version for windows-x86_64, and it is of `expected` kind. Nothing on
// success, else the problem.
std::optional<std::string> check_package(const update::ReleaseManifest& manifest,
                                         std::string_view installer_kind,
                                         const fs::path& package_path, const std::string& pubkey,
                                         update::InstallerKind expected) {
  const std::string version = manifest.version.to_string();
  update::Updater windows_copy;
  windows_copy.os_name = "windows";
  windows_copy.arch = "x86_64";
  windows_copy.installer_kind = std::string(installer_kind);
  auto download = update::find_download(manifest, windows_copy.platform_keys());
  if (!download) return download.error().message;
  const std::string name = package_path.filename().string();
  if (file_name_of(download->url) != name) {
    return "a copy installed by " + std::string(installer_kind) + ": the manifest's address " +
           download->url + " does not name " + name;
  }
  std::string package;
  if (!read_file(package_path, package)) return "cannot read " + package_path.string();
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  if (auto verified = update::verify_package(pubkey, download->signature, bytes); !verified) {
    return "the signature of " + name +
           " does not verify with the compiled-in key: " + verified.error().message;
  }
  const auto signature = update::decode_signature(download->signature);
  const std::string expected_comment =
      std::string(update::kReleaseCommentProduct) + " " + version + " windows-x86_64";
  if (!signature || signature->trusted_comment != expected_comment) {
    return "the signature's trusted comment of " + name + " is not \"" + expected_comment +
           "\": installed copies would refuse it or not know which release it is";
  }
  auto kind = update::detect_installer_kind(bytes);
  if (!kind || *kind != expected) {
    return name + " is not read as " +
           (expected == update::InstallerKind::kMsi ? "a Windows Installer database"
                                                    : "an NSIS installer");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: release-check MANIFEST SETUP PUBKEY_BASE64 ENDPOINT VERSION [MSI]\n");
    return 2;
  }
  const fs::path manifest_path = argv[1];
  const fs::path setup_path = argv[2];
  const std::string pubkey = argv[3];
  const std::string endpoint = argv[4];
  const std::string version_text = argv[5];

  auto manifest =
      packaging::read_release_as_installed(manifest_path, pubkey, endpoint, version_text);
  if (!manifest) return refuse(manifest.error().message);

  // The keys an installed Windows copy asks for, in its order, for each kind of installation.
  if (auto problem =
          check_package(*manifest, "nsis", setup_path, pubkey, update::InstallerKind::kNsis)) {
    return refuse(*problem);
  }
  if (argc == 7) {
    if (auto problem = check_package(*manifest, "msi", fs::path(argv[6]), pubkey,
                                     update::InstallerKind::kMsi)) {
      return refuse(*problem);
    }
  }
  std::printf("release-check: %s %s verifies as installed copies will read it\n",
              manifest_path.string().c_str(), manifest->version.to_string().c_str());
  return 0;
}
