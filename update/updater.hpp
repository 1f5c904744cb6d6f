#pragma once
// The updater: formed from the "updater" plug-in settings and the running program, it is what a
// release check (update/release_check.hpp) asks with and what an update description copies.
//
// Use:
//   at start:           auto settings = read_updater_settings(context);   // an error is fatal
//   per update cycle:   auto updater = obtain_updater(*settings, context.package_details(),
//                                                     shell::executable_path(), args, hook);
//                       auto found = check_for_update(*updater, shell::make_http_client);

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/semver.hpp"
#include "common/url.hpp"
#include "config/app_context.hpp"
#include "shell/http_client.hpp"
#include "update/update_description.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kInsecureEndpointError =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoEndpointsError = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoExtractPathError =
    "Failed to determine updater package extract path.";
// The product token of the User-Agent header; the program's version follows a slash.
inline constexpr std::string_view kUserAgentProduct = "Zivuzi-Updater";

// The "updater" plug-in settings after checking.
struct UpdaterSettings {
  std::vector<Url> endpoints;  // every one https; may be empty (obtaining the updater then fails)
  std::string pubkey;          // base64 of the minisign public-key file
};

// Reads the settings object {"endpoints": [URL text...], "pubkey": text}. Fails when it is not
// such an object, when an endpoint is not a URL, or with kInsecureEndpointError when an
// endpoint's scheme is not https. Meant to run once at start; an error there is fatal.
Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings);
// The same for the context's "updater" plug-in settings; fails when the context has none.
Result<UpdaterSettings> read_updater_settings(const config::AppContext& context);

// Everything a check, a download and an installation need, formed per update cycle.
struct Updater {
  std::vector<Url> endpoints;  // asked in this order; never empty
  std::string pubkey;
  InstallMode install_mode = InstallMode::kPassive;
  std::string os_name;         // "linux" or "windows": the platform the program was built for
  std::string arch;            // "x86_64"
  std::string installer_kind;  // "nsis", "msi" or "deb" once packaged, "unknown" otherwise
  SemVer current_version;
  std::string app_name;  // the product name; names temporary files
  std::filesystem::path executable_dir;
  std::vector<std::string> current_args;  // the program path first
  std::function<void()> pre_exit_hook;
  shell::HttpHeaders request_headers;     // extra request headers; none are configured
  shell::HttpClientOptions http_options;  // User-Agent and extra root; no time limit

  // The platform keys a manifest's "platforms" object is searched for, in order:
  // "<os>-<arch>-<installer kind>" when the kind is known, then "<os>-<arch>".
  std::vector<std::string> platform_keys() const;
};

// Forms the updater. `executable_path` is the running executable's path or the error reading it
// (passed on as it is). Fails with kNoEndpointsError for an empty endpoint list and with
// kNoExtractPathError when the executable's path has no directory.
Result<Updater> obtain_updater(const UpdaterSettings& settings,
                               const config::PackageDetails& package,
                               const Result<std::filesystem::path>& executable_path,
                               std::vector<std::string> current_args,
                               std::function<void()> pre_exit_hook);

}  // namespace zivuzi::update
