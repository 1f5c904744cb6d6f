#pragma once
// What the release tool's checks share: their arguments and messages, and reading a finished
// release's manifest and packages the way the released program will, with the program's own code.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "update/release_manifest.hpp"

namespace zivuzi::packaging {

// The arguments every check begins with: MANIFEST PACKAGE PUBKEY_BASE64 ENDPOINT VERSION.
struct CheckArguments {
  std::filesystem::path manifest;  // the release's latest.json
  std::filesystem::path package;   // the package the check is about
  std::string pubkey;              // the released program's compiled-in key (base64)
  std::string endpoint;            // the released program's compiled-in feed address
  std::string version;             // the release's version
  std::vector<std::string> extra;  // what follows them, at most the check's allowance
};

// A check's name as its messages begin ("release-check"), and what its usage line adds after
// the common arguments (" [MSI]"), with how many arguments that may be.
struct CheckTool {
  std::string_view name;
  std::string_view extra_usage;
  std::size_t max_extra = 0;
};

// A check's own part, run once the manifest reads as the release: nothing when all holds, else
// the first problem.
using CheckPackages = std::function<std::optional<std::string>(
    const CheckArguments& arguments, const update::ReleaseManifest& manifest)>;

// A check's whole run, for its main(): reads the command line (argv[0] first); checks that the
// released program accepts its update settings (PUBKEY_BASE64, ENDPOINT) at its start and that
// MANIFEST reads as the release manifest of VERSION; then runs `check_packages`. Exit status 0
// when all holds, saying so on standard output; 1 with "NAME: problem" on standard error; 2 with
// the usage line on a wrong count of arguments.
int run_check(const CheckTool& tool, std::span<const char* const> argv,
              const CheckPackages& check_packages);

// What an installed copy that asks for `platform_keys` downloads, checked against the file
// `package_path`: the manifest's address names that file, its signature verifies over it with
// `pubkey`, and its trusted comment is exactly the one the release tool writes for the manifest's
// version and `platform` (installed copies refuse a package signed as another release, or as no
// release of ours). Gives the package's bytes; the error says what installed copies would reject.
Result<std::string> read_offered_package(const update::ReleaseManifest& manifest,
                                         const std::vector<std::string>& platform_keys,
                                         const std::filesystem::path& package_path,
                                         const std::string& pubkey, std::string_view platform);

}  // namespace zivuzi::packaging
