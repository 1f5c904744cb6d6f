/*
 * Turns the plug-in's JSON settings into checked values, then joins them with facts about the
 * running program to form the object an update cycle works from. Reading stops at the first fault,
 * so a caller gets either complete settings or one error. obtain_updater copies the settings
 * instead of consuming them, which lets one reading at start serve many cycles. No request is made
 * here; the endpoints and HTTP options are only filled in for later use.
 */
#include "update/updater.hpp"

#include "common/format.hpp"
#include "config/build_settings.hpp"
#include "config/installer_kind.hpp"
#include "shell/platform.hpp"

namespace zivuzi::update {

Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings) {
  if (!settings.is_object()) {
    return fail(
        format("invalid updater settings: expected an object, found {}", settings.type_name()));
  }
  UpdaterSettings out;
  // A missing or null list is accepted and leaves `endpoints` empty; obtain_updater is where that
  // becomes an error.
  if (auto it = settings.find("endpoints"); it != settings.end() && !it->is_null()) {
    if (!it->is_array()) {
      return fail(format("invalid updater settings: `endpoints` must be an array, found {}",
                         it->type_name()));
    }
    for (const auto& item : *it) {
      if (!item.is_string()) {
        return fail(format("invalid updater settings: an endpoint must be a string, found {}",
                           item.type_name()));
      }
      auto url = parse_url(item.get_ref<const std::string&>());
      if (!url) return std::unexpected(url.error());
      if (url->scheme != "https") return fail(std::string(kInsecureEndpointError));
      out.endpoints.push_back(std::move(*url));
    }
  }
  // Unlike `endpoints`, a null here is no substitute for absence: it fails the string check below.
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end()) return fail("invalid updater settings: missing field `pubkey`");
  if (!pubkey->is_string()) {
    return fail(format("invalid updater settings: `pubkey` must be a string, found {}",
                       pubkey->type_name()));
  }
  out.pubkey = pubkey->get<std::string>();
  return out;
}

Result<UpdaterSettings> read_updater_settings(const config::AppContext& context) {
  const nlohmann::json* settings = context.plugin_settings(config::kUpdaterPluginName);
  if (settings == nullptr) return fail("the updater settings are missing");
  return read_updater_settings(*settings);
}

std::vector<std::string> Updater::platform_keys() const {
  std::vector<std::string> keys;
  // With linux, x86_64 and deb the keys are "linux-x86_64-deb", then "linux-x86_64"; an empty or
  // "unknown" kind leaves only the second.
  if (!installer_kind.empty() && installer_kind != "unknown") {
    keys.push_back(os_name + "-" + arch + "-" + installer_kind);
  }
  keys.push_back(os_name + "-" + arch);
  return keys;
}

Result<Updater> obtain_updater(const UpdaterSettings& settings,
                               const config::PackageDetails& package,
                               const Result<std::filesystem::path>& executable_path,
                               std::vector<std::string> current_args,
                               std::function<void()> pre_exit_hook) {
  if (settings.endpoints.empty()) return fail(std::string(kNoEndpointsError));
  if (!executable_path) return std::unexpected(executable_path.error());
  // "/opt/app/prog" gives "/opt/app", while a bare "prog" gives an empty path and fails.
  std::filesystem::path dir = executable_path->parent_path();
  if (dir.empty()) return fail(std::string(kNoExtractPathError));

  Updater u;
  u.endpoints = settings.endpoints;
  u.pubkey = settings.pubkey;
  u.install_mode = InstallMode::kPassive;
  u.os_name = shell::build_os_name();
  u.arch = shell::build_arch();
  u.installer_kind = config::kInstallerKind;
  u.current_version = package.version;
  u.app_name = package.name;
  u.executable_dir = std::move(dir);
  u.current_args = std::move(current_args);
  u.pre_exit_hook = std::move(pre_exit_hook);
  u.http_options.user_agent = format("{}/{}", kUserAgentProduct, config::kVersionText);
  u.http_options.extra_ca_file = build::kUpdateCaFile;
  return u;
}

}  // namespace zivuzi::update
