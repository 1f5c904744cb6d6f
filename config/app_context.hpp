#pragma once
// The immutable application context compiled into the program: identity, the front-end location,
// packaging lists, plug-in settings, package details, the default window icon and the page
// permissions. Built once at start-up and only read afterwards, from any thread.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/semver.hpp"
#include "common/url.hpp"
#include "config/build_settings.hpp"

namespace zivuzi::config {

inline constexpr std::string_view kProductName = "Kestrova Zivuzi";
// The product version, a build setting (1.4.0 unless a release sets another).
inline constexpr std::string_view kVersionText = build::kVersion;
inline constexpr std::string_view kIdentifier = "com.kestrova.zivuzi";
inline constexpr std::string_view kDescription =
    "Kestrova Zivuzi - Connect your 3D printers to Kestrova";
inline constexpr std::string_view kPackageName = "kestrova-bridge";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:9876/";
inline constexpr std::string_view kFrontendUrl = "http://localhost:9876/";
inline constexpr std::string_view kUpdaterPluginName = "updater";

// A borrowed 8-bit RGBA image (straight alpha, rows top to bottom).
struct RgbaImageView {
  std::span<const std::uint8_t> pixels;
  unsigned width = 0;
  unsigned height = 0;
};

struct IdentitySection {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
};

struct BuildSection {
  Url development_url;
  Url frontend_location;  // a URL, not a folder of files
};

// Everything here is off or empty: the program declares no window and no tray entry (the tray is
// built by code), no content security policy, no isolation, no asset protocol, no extra headers.
struct ApplicationSection {
  std::vector<std::string> windows;
  bool tray_icon_entry = false;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool freeze_prototype = false;
  bool isolation = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> inline_capabilities;
  std::vector<std::pair<std::string, std::string>> extra_response_headers;
  bool inject_script_object = false;
};

struct BundleSection {
  std::array<std::string_view, 5> icons;
  std::array<std::string_view, 1> external_executables;
};

struct EmbeddedConfig {
  IdentitySection identity;
  BuildSection build;
  ApplicationSection app;
  BundleSection bundle;
  std::map<std::string, nlohmann::json, std::less<>> plugins;
};

struct PackageDetails {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// What a page may ask of the program, resolved. It applies only to pages shown in a window
// labelled exactly "main" and loaded from the front-end location. The child-process operations
// carry an empty program scope, so no page can run any program.
struct PagePermissions {
  std::string_view window_label;
  std::vector<std::string_view> core_areas;      // default sets, in grant order
  std::vector<std::string_view> url_opener_ops;  // the URL opener's default set
  std::vector<std::string_view> url_scope_allow;
  std::vector<std::string_view> updater_ops;
  std::vector<std::string_view> child_process_ops;
  std::vector<std::string_view> child_process_program_scope;  // empty: nothing may run

  // Whether a page in `window_label`, loaded locally or not, gets the grant at all.
  bool applies_to(std::string_view label, bool loaded_from_frontend) const;
  // Whether the grant lets a page start `program`. Always false for this program.
  bool may_run_program(std::string_view program) const;
};

class AppContext;
Result<AppContext> assemble_app_context(std::string_view development_url,
                                        std::string_view frontend_url,
                                        std::string_view version_text,
                                        std::string_view update_endpoint,
                                        std::string_view update_pubkey);

class AppContext {
 public:
  // Assembles the context. Fails only when a compiled-in URL or version does not parse.
  static Result<AppContext> create();

  std::string_view identifier() const { return config_.identity.identifier; }
  std::string_view version_text() const { return config_.identity.version; }
  const PackageDetails& package_details() const { return package_; }
  const EmbeddedConfig& config() const { return config_; }
  // The settings stored for a plug-in, or nullptr for any name but "updater".
  const nlohmann::json* plugin_settings(std::string_view name) const;
  RgbaImageView default_window_icon() const;
  const Url& frontend_location() const { return config_.build.frontend_location; }
  const Url& development_url() const { return config_.build.development_url; }
  const PagePermissions& page_permissions() const { return permissions_; }

 private:
  friend Result<AppContext> assemble_app_context(std::string_view, std::string_view,
                                                 std::string_view, std::string_view,
                                                 std::string_view);
  AppContext() = default;
  EmbeddedConfig config_;
  PackageDetails package_;
  PagePermissions permissions_;
};

// Assembly from explicit texts; `create()` passes the compiled-in constants. Kept separate so
// the failure paths can be exercised.
Result<AppContext> assemble_app_context(std::string_view development_url,
                                        std::string_view frontend_url,
                                        std::string_view version_text,
                                        std::string_view update_endpoint,
                                        std::string_view update_pubkey);

}  // namespace zivuzi::config
