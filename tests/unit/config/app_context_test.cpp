/*
 * Checks the application settings that AppContext::create() puts together, from identity and
 * front-end addresses to updater settings, page permissions and the default icon. Tests of the
 * finished settings read one shared context that is built on first use and not changed afterwards,
 * so they can run in any order. Many expected values are literals that repeat the settings, so a
 * deliberate change to a setting has to be made here as well. The parameterised cases at the end
 * go round the shared context and hand assemble_app_context one bad value at a time.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"

namespace zivuzi::config {
namespace {

const AppContext& context() {
  static const AppContext ctx = [] {
    auto created = AppContext::create();
    // An ASSERT_ macro returns without a value, which a lambda that returns one does not allow, so
    // this has to be an EXPECT_. The error is read only when the check fails.
    EXPECT_TRUE(created.has_value()) << created.error().message;
    // The value sits inside the result object, so without the move it would be copied out.
    return std::move(*created);
  }();
  return ctx;
}

TEST(AppContext, IdentityAndPackageDetails) {
  const auto& ctx = context();
  // The identifier, the display name and the package name are three separate strings, and changing
  // one does not change the others.
  EXPECT_EQ(ctx.identifier(), "com.kestrova.zivuzi");
  EXPECT_EQ(ctx.version_text(), "1.4.0");
  const auto& pkg = ctx.package_details();
  EXPECT_EQ(pkg.name, "Kestrova Zivuzi");
  EXPECT_EQ(pkg.version.major, 1u);
  EXPECT_EQ(pkg.version.minor, 4u);
  EXPECT_EQ(pkg.version.patch, 0u);
  EXPECT_TRUE(pkg.version.pre.empty());
  EXPECT_TRUE(pkg.version.build.empty());
  EXPECT_EQ(pkg.authors, "");
  EXPECT_EQ(pkg.description, "Kestrova Zivuzi - Connect your 3D printers to Kestrova");
  EXPECT_EQ(pkg.package_name, "kestrova-bridge");
}

TEST(AppContext, FrontEndUrlsKeepTheirTrailingSlash) {
  // The whole text is compared, so losing the final slash would fail even though both forms name
  // the same page.
  EXPECT_EQ(context().frontend_location().to_string(), "http://localhost:9876/");
  EXPECT_EQ(context().development_url().to_string(), "http://localhost:9876/");
  EXPECT_EQ(context().frontend_location().port_or_default(), 9876);
}

TEST(AppContext, OnlyTheUpdaterHasPluginSettings) {
  const auto& ctx = context();
  // A null pointer means that no settings exist under that name. The loop below shows that names
  // match exactly: a capital letter or a trailing space is enough to get null.
  const nlohmann::json* updater = ctx.plugin_settings("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_TRUE(updater->is_object());
  // Pins the object to the two keys read below, so a third setting fails here until the test is
  // extended.
  EXPECT_EQ(updater->size(), 2u);
  const auto& endpoints = updater->at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint = endpoints[0].get<std::string>();
  // Compared with the build constants and not with literals, so the test also holds for a build
  // that sets its own endpoint and key.
  EXPECT_EQ(endpoint, build::kUpdateEndpoint);
  EXPECT_EQ(updater->at("pubkey").get<std::string>(), build::kUpdatePubkey);

  for (const char* name : {"", "Updater", "updater ", "shell", "process", "single-instance"}) {
    EXPECT_EQ(ctx.plugin_settings(name), nullptr) << name;
  }
}

TEST(AppContext, DefaultEndpointKeepsItsPlaceholdersLiteral) {
  // Holds for the default build setting; a build that overrides it may use any https address.
  std::string_view endpoint = build::kUpdateEndpoint;
  if (!endpoint.starts_with("https://updates.kestrova.com/")) GTEST_SKIP() << "custom endpoint";
  // The placeholders stand in the query, where parse_url leaves braces alone. In the path they
  // would be percent-encoded.
  EXPECT_TRUE(
      endpoint.ends_with("/functions/v1/zivuzi-update?target={{target}}&arch={{arch}}"
                         "&current_version={{current_version}}"));
}

TEST(AppContext, DefaultPublicKeyIsTheBase64OfAMinisignKeyFile) {
  std::string_view key = build::kUpdatePubkey;
  // 152 is a multiple of four, as padded base64 must be, and stands for 112 to 114 bytes. The 24
  // characters checked next cover 18 bytes, up to the colon; the space after it falls into the
  // following group.
  EXPECT_EQ(key.size(), 152u);
  // "untrusted comment: " in base64 starts like this.
  EXPECT_TRUE(key.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6"));
}

TEST(AppContext, BundleLists) {
  const auto& bundle = context().config().bundle;
  // Read by index, so the order counts as well as the names. The icon file tests open these same
  // five files.
  EXPECT_EQ(bundle.icons[0], "icons/32x32.png");
  EXPECT_EQ(bundle.icons[1], "icons/128x128.png");
  EXPECT_EQ(bundle.icons[2], "icons/128x128@2x.png");
  EXPECT_EQ(bundle.icons[3], "icons/icon.icns");
  EXPECT_EQ(bundle.icons[4], "icons/icon.ico");
  EXPECT_EQ(bundle.external_executables[0], "binaries/hublet");
}

TEST(AppContext, DeclaresNoWindowAndLeavesEverythingElseOff) {
  const auto& app = context().config().app;
  EXPECT_TRUE(app.windows.empty());
  EXPECT_FALSE(app.tray_icon_entry);
  EXPECT_FALSE(app.content_security_policy);
  EXPECT_FALSE(app.development_content_security_policy);
  // The four flags share one check, so a failure tells only that at least one of them is on.
  EXPECT_FALSE(app.freeze_prototype || app.isolation || app.asset_protocol ||
               app.inject_script_object);
  EXPECT_TRUE(app.asset_protocol_scope.empty() && app.inline_capabilities.empty() &&
              app.extra_response_headers.empty());
}

TEST(AppContext, PagePermissionsOnlyForTheLocalMainWindowAndNeverRunPrograms) {
  const auto& perms = context().page_permissions();
  // The label has to match exactly and the second argument has to be true; either one alone is not
  // enough.
  EXPECT_TRUE(perms.applies_to("main", true));
  EXPECT_FALSE(perms.applies_to("main", false));
  EXPECT_FALSE(perms.applies_to("Main", true));
  EXPECT_FALSE(perms.applies_to("main2", true));
  EXPECT_FALSE(perms.applies_to("", true));
  // Even "hublet", the executable listed in the bundle, is refused to pages.
  for (const char* program : {"hublet", "cmd.exe", "/bin/sh", "powershell", ""}) {
    EXPECT_FALSE(perms.may_run_program(program)) << program;
  }
  // The counts catch a permission that is added or removed without a matching change here.
  EXPECT_EQ(perms.core_areas.size(), 9u);
  EXPECT_EQ(perms.url_scope_allow,
            (std::vector<std::string_view>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_EQ(perms.updater_ops.size(), 4u);
  EXPECT_EQ(perms.child_process_ops.size(), 4u);
}

TEST(AppContext, DefaultWindowIconIs32By32Rgba) {
  auto icon = context().default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at four bytes each make 4096.
  EXPECT_EQ(icon.pixels.size(), 4096u);
  // Borrowed from read-only data, not copied: the same address every time.
  EXPECT_EQ(icon.pixels.data(), context().default_window_icon().pixels.data());
}

struct BadInput {
  const char* dev;
  const char* frontend;
  const char* version;
  // Only the start is compared, because the rest of the message gives the detail of the particular
  // failure.
  const char* expected_prefix;
};

class AppContextAssembly : public ::testing::TestWithParam<BadInput> {};

TEST_P(AppContextAssembly, FailsWithAMessageNamingTheBadValue) {
  const auto& p = GetParam();
  auto ctx = assemble_app_context(p.dev, p.frontend, p.version, "https://x/", "key");
  ASSERT_FALSE(ctx.has_value());
  EXPECT_TRUE(ctx.error().message.starts_with(p.expected_prefix)) << ctx.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppContextAssembly,
    ::testing::Values(
        BadInput{"localhost:9876", "http://localhost:9876/", "1.4.0", "invalid development URL: "},
        BadInput{"http://localhost:9876/", "http://:9876/", "1.4.0", "invalid front-end URL: "},
        BadInput{"http://localhost:9876/", "http://localhost:98765/", "1.4.0",
                 "invalid front-end URL: "},
        BadInput{"http://localhost:9876/", "http://localhost:9876/", "1.4", "invalid version: "},
        BadInput{"http://localhost:9876/", "http://localhost:9876/", "v1.4.0",
                 "invalid version: "}));

}  // namespace
}  // namespace zivuzi::config
