// release-check: reads a finished release the way an installed Windows copy of the program will,
// with the program's own code, and says what would make those copies reject it.
//
//   release-check MANIFEST PACKAGE PUBKEY_BASE64 ENDPOINT VERSION [MSI]
//
// MANIFEST is the release's latest.json, PACKAGE its setup executable, PUBKEY_BASE64 and ENDPOINT
// the update settings compiled into the released program, VERSION the release's version. Checks:
// the released program's settings are accepted at its start (an https endpoint, a readable key);
// the manifest reads as a release manifest of that version; a Windows NSIS installation finds its
// package under the platform keys it asks for, and that address names the setup file; the
// signature verifies over the setup with the compiled-in key, and its trusted comment is the one
// the release tool writes for this release ("kestrova-zivuzi VERSION windows-x86_64": installed
// copies refuse a package signed as another release than offered, or as no release of ours); the
// setup is an NSIS executable.
// With MSI, the same for a copy installed from the MSI: its platform keys lead to the MSI, whose
// signature verifies and which reads as a Windows Installer database. (scripts/release reads the
// MSI's own tables, its ProductVersion and UpgradeCode, with msiinfo.)
// Exit status 0 when all hold; otherwise 1, with the first problem on standard error.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "packaging/release_reading.hpp"
#include "update/installer_kind.hpp"
#include "update/release_manifest.hpp"
#include "update/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zivuzi;

constexpr packaging::CheckTool kTool{"release-check", " [MSI]", 1};

// What an installed Windows copy of `installer_kind` downloads, checked against `package_path`
// (packaging::read_offered_package), and that it is of `expected` kind. Nothing on success, else
// the problem.
std::optional<std::string> check_package(const update::ReleaseManifest& manifest,
                                         std::string_view installer_kind,
                                         const fs::path& package_path, const std::string& pubkey,
                                         update::InstallerKind expected) {
  update::Updater windows_copy;
  windows_copy.os_name = "windows";
  windows_copy.arch = "x86_64";
  windows_copy.installer_kind = std::string(installer_kind);
  auto package = packaging::read_offered_package(manifest, windows_copy.platform_keys(),
                                                 package_path, pubkey, "windows-x86_64");
  if (!package) {
    return "a copy installed by " + std::string(installer_kind) + ": " + package.error().message;
  }
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(package->data()), package->size());
  auto kind = update::detect_installer_kind(bytes);
  if (!kind || *kind != expected) {
    return package_path.filename().string() + " is not read as " +
           (expected == update::InstallerKind::kMsi ? "a Windows Installer database"
                                                    : "an NSIS installer");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return packaging::run_check(
      kTool, std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
      [](const packaging::CheckArguments& arguments,
         const update::ReleaseManifest& manifest) -> std::optional<std::string> {
        // The keys an installed Windows copy asks for, in its order, for each kind of
        // installation.
        if (auto problem = check_package(manifest, "nsis", arguments.package, arguments.pubkey,
                                         update::InstallerKind::kNsis)) {
          return problem;
        }
        if (arguments.extra.empty()) return std::nullopt;
        return check_package(manifest, "msi", fs::path(arguments.extra.front()), arguments.pubkey,
                             update::InstallerKind::kMsi);
      });
}
