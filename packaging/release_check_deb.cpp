// release-check-deb: reads a finished release the way an installed copy from the Debian package
// will, with the program's own code, and says what would make those copies reject it.
//
//   release-check-deb MANIFEST PACKAGE PUBKEY_BASE64 ENDPOINT VERSION [ARCH]
//
// MANIFEST is the release's latest.json, PACKAGE its .deb, PUBKEY_BASE64 and ENDPOINT the update
// settings compiled into the released Linux program, VERSION the release's version. Checks: the
// program's settings are accepted at its start; the manifest reads as a release manifest of that
// version; a copy installed from the package (installer kind deb) finds an entry under the
// platform keys it asks for, whose address names the package; the signature verifies over the
// package with the compiled-in key, and its trusted comment is the one the release tool writes for
// this release ("kestrova-zivuzi VERSION linux-ARCH"); the package is a Debian binary package.
// ARCH is the architecture the package's program was built for, as it names itself in the feed:
// x86_64 (the default), aarch64 or armv7.
// Such a copy downloads nothing, but the entry is what tells it that a newer release exists.
// Exit status 0 when all hold; otherwise 1, with the first problem on standard error.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "packaging/release_reading.hpp"
#include "update/updater.hpp"

namespace {

using namespace zivuzi;

constexpr packaging::CheckTool kTool{"release-check-deb", " [ARCH]", 1};
constexpr std::string_view kDefaultArch = "x86_64";

// An ar archive whose first member is debian-binary: how dpkg recognises a binary package.
constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary   ";

}  // namespace

int main(int argc, char** argv) {
  return packaging::run_check(
      kTool, std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
      [](const packaging::CheckArguments& arguments,
         const update::ReleaseManifest& manifest) -> std::optional<std::string> {
        update::Updater deb_copy;
        deb_copy.os_name = "linux";
        deb_copy.arch = arguments.extra.empty() ? std::string(kDefaultArch) : arguments.extra[0];
        deb_copy.installer_kind = "deb";
        auto package =
            packaging::read_offered_package(manifest, deb_copy.platform_keys(), arguments.package,
                                            arguments.pubkey, "linux-" + deb_copy.arch);
        if (!package) return package.error().message;
        if (!package->starts_with(kDebMagic)) {
          return arguments.package.filename().string() + " is not a Debian binary package";
        }
        return std::nullopt;
      });
}
