/*
 * Builds the application's context, which holds configuration, package data and page permissions,
 * from a few texts and fixed values, and answers questions about it. Creation passes the build's
 * constants to an assembling function that takes them as parameters, so other values can go
 * through the same steps. The two URLs and the version are parsed before the context is filled,
 * and the first that fails ends the assembly with an error saying which one it was.
 */
#include "config/app_context.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "config/build_settings.hpp"
#include "config/default_window_icon.hpp"

namespace zivuzi::config {

// Both conditions must hold: a page with the right label gets no permissions if it was not loaded
// from the front end.
bool PagePermissions::applies_to(std::string_view label, bool loaded_from_frontend) const {
  return loaded_from_frontend && label == window_label;
}

// Compares the whole text exactly, with no patterns or path handling; an empty scope permits
// nothing.
bool PagePermissions::may_run_program(std::string_view program) const {
  return std::find(child_process_program_scope.begin(), child_process_program_scope.end(),
                   program) != child_process_program_scope.end();
}

// Returns null for an unknown plugin. The pointer leads into this context's own configuration, so
// it must not be used after the context is gone.
const nlohmann::json* AppContext::plugin_settings(std::string_view name) const {
  auto it = config_.plugins.find(name);
  return it == config_.plugins.end() ? nullptr : &it->second;
}

// The same constant serves as width and height, so the icon data must be square.
RgbaImageView AppContext::default_window_icon() const {
  return {kDefaultWindowIconRgba, kDefaultWindowIconSize, kDefaultWindowIconSize};
}

Result<AppContext> assemble_app_context(std::string_view development_url,
                                        std::string_view frontend_url,
                                        std::string_view version_text,
                                        std::string_view update_endpoint,
                                        std::string_view update_pubkey) {
  auto dev = parse_url(development_url);
  if (!dev) return fail(format("invalid development URL: {}", dev.error().message));
  auto frontend = parse_url(frontend_url);
  if (!frontend) return fail(format("invalid front-end URL: {}", frontend.error().message));
  auto version = parse_semver(version_text);
  if (!version) return fail(format("invalid version: {}", version.error().message));

  AppContext ctx;
  // Takes the version as the text given, while the package data below gets the parsed form.
  ctx.config_.identity = {kProductName, version_text, kIdentifier};
  // Moves the parsed URLs out, so `dev` and `frontend` must not be read after this.
  ctx.config_.build = {std::move(*dev), std::move(*frontend)};
  ctx.config_.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                              "icons/icon.icns", "icons/icon.ico"};
  ctx.config_.bundle.external_executables = {"binaries/hublet"};
  ctx.config_.plugins.emplace(
      std::string(kUpdaterPluginName),
      nlohmann::json{{"endpoints", nlohmann::json::array({std::string(update_endpoint)})},
                     {"pubkey", std::string(update_pubkey)}});

  ctx.package_ = {kProductName, std::move(*version), "", kDescription, kPackageName};

  // applies_to compares a page's label with this one, so a window with another label gets none of
  // the permissions below.
  ctx.permissions_.window_label = "main";
  ctx.permissions_.core_areas = {"path",  "event",     "window", "webview", "app",
                                 "image", "resources", "menu",   "tray"};
  ctx.permissions_.url_opener_ops = {"open_url", "reveal_item_in_dir"};
  ctx.permissions_.url_scope_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  ctx.permissions_.updater_ops = {"check", "download", "install", "download_and_install"};
  ctx.permissions_.child_process_ops = {"open", "execute", "spawn", "stdin_write"};
  return ctx;
}

Result<AppContext> AppContext::create() {
  return assemble_app_context(kDevelopmentUrl, kFrontendUrl, kVersionText, build::kUpdateEndpoint,
                              build::kUpdatePubkey);
}

}  // namespace zivuzi::config
