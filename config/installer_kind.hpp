#pragma once
// How this copy of the program was installed: the installer kind a release records in the build
// setting ZIVUZI_INSTALLER_KIND when it packs the program.

#include <string_view>

#include "config/build_settings.hpp"

namespace zivuzi::config {

// "nsis" or "msi" (Windows setups), "deb" (the Linux package), "unknown" when never packaged.
inline constexpr std::string_view kInstallerKind =
    build::kInstallerKind.empty() ? std::string_view("unknown") : build::kInstallerKind;

// Whether updates of an installation of this kind come from the system's package manager rather
// than from the program: a Debian package is kept current by apt from its own repository, and a
// program that replaced its files behind dpkg's back would break the package database. Such a
// copy still checks the feed, but downloads and runs nothing.
constexpr bool updated_by_package_manager(std::string_view installer_kind) {
  return installer_kind == "deb";
}

}  // namespace zivuzi::config
