#pragma once
// What the release tool's checks share: reading a finished release's manifest the way the
// released program will, with the program's own code.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "update/release_manifest.hpp"

namespace zivuzi::packaging {

// Reads the whole file into `out`; false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& out);

// The last path segment of a URL's path (of the text itself when it is no URL).
std::string file_name_of(std::string_view url_text);

// Checks that the released program accepts its update settings (`pubkey`, `endpoint`) at start,
// and reads `manifest_path` as the release manifest of `version_text`. The error's text says
// what installed copies would reject.
Result<update::ReleaseManifest> read_release_as_installed(
    const std::filesystem::path& manifest_path, const std::string& pubkey,
    const std::string& endpoint, const std::string& version_text);

}  // namespace zivuzi::packaging
