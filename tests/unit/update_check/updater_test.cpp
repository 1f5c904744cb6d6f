// Updater settings read at start, and forming the updater from them and the running program.

#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/build_settings.hpp"
#include "shell/platform.hpp"

namespace zivuzi::update {
namespace {

using nlohmann::json;

// Parsing normalises an endpoint. The second one shows scheme and host turned to lower case, and
// the braces in its path percent-encoded to %7B%7B and %7D%7D, while braces in the first one's
// query stay as written. Code that fills the placeholders therefore has to recognise both
// spellings. The unknown member `other` is ignored.
TEST(UpdaterSettings, ReadsEndpointsAndKey) {
  auto settings = read_updater_settings(
      json{{"endpoints",
            {"https://u.example/f/v1/zivuzi-update?target={{target}}&arch={{arch}}"
             "&current_version={{current_version}}",
             "HTTPS://Second.Example/{{target}}/latest"}},
           {"pubkey", "a2V5"},
           {"other", 1}});
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->endpoints.size(), 2u);
  EXPECT_EQ(settings->endpoints[0].to_string(),
            "https://u.example/f/v1/zivuzi-update?target={{target}}&arch={{arch}}"
            "&current_version={{current_version}}");
  EXPECT_EQ(settings->endpoints[1].to_string(), "https://second.example/%7B%7Btarget%7D%7D/latest");
  EXPECT_EQ(settings->pubkey, "a2V5");

  // A missing `endpoints` member is read as an empty list, not as an error. The complaint about
  // having no endpoint comes later, from obtain_updater.
  auto no_endpoints = read_updater_settings(json{{"pubkey", "k"}});
  ASSERT_TRUE(no_endpoints) << no_endpoints.error().message;
  EXPECT_TRUE(no_endpoints->endpoints.empty());
}

// The scheme is compared whole and without regard to case: `HTTP` and `httpss` are both refused,
// and a loopback address gets no exception. One bad endpoint after a good one refuses the entire
// list. Messages are compared exactly, so a wording change has to be made here too.
TEST(UpdaterSettings, RejectsSettingsThatCannotBeUsed) {
  struct Case {
    json settings;
    std::string message;
  };
  const std::string insecure(kInsecureEndpointError);
  const Case cases[] = {
      {json{{"endpoints", {"http://u.example/x"}}, {"pubkey", "k"}}, insecure},
      {json{{"endpoints", {"HTTP://u.example/x"}}, {"pubkey", "k"}}, insecure},
      {json{{"endpoints", {"https://ok.example/", "http://127.0.0.1/"}}, {"pubkey", "k"}},
       insecure},
      {json{{"endpoints", {"ftp://u.example/x"}}, {"pubkey", "k"}}, insecure},
      {json{{"endpoints", {"httpss://u.example/x"}}, {"pubkey", "k"}}, insecure},
      {json{{"endpoints", {"not a url"}}, {"pubkey", "k"}}, "relative URL without a base"},
      {json{{"endpoints", {"https://u.example:99999/"}}, {"pubkey", "k"}}, "invalid port number"},
      {json{{"endpoints", "https://u.example/"}, {"pubkey", "k"}},
       "invalid updater settings: `endpoints` must be an array, found string"},
      {json{{"endpoints", {7}}, {"pubkey", "k"}},
       "invalid updater settings: an endpoint must be a string, found number"},
      {json{{"endpoints", json::array()}}, "invalid updater settings: missing field `pubkey`"},
      {json{{"endpoints", json::array()}, {"pubkey", nullptr}},
       "invalid updater settings: `pubkey` must be a string, found null"},
      {json::array(), "invalid updater settings: expected an object, found array"},
  };
  for (const auto& c : cases) {
    // The cases carry no name, so the settings themselves, printed as JSON, identify the one that
    // failed.
    SCOPED_TRACE(c.settings.dump());
    auto settings = read_updater_settings(c.settings);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message, c.message);
  }
}

// This uses the overload that takes the application context, so a bad endpoint or key compiled
// into the build fails here rather than when the program starts.
TEST(UpdaterSettings, CompiledInSettingsAreUsable) {
  auto context = config::AppContext::create();
  ASSERT_TRUE(context) << context.error().message;
  auto settings = read_updater_settings(*context);
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->endpoints.size(), 1u);
  EXPECT_EQ(settings->endpoints[0].scheme, "https");
  EXPECT_EQ(settings->pubkey, build::kUpdatePubkey);
}

config::PackageDetails package() {
  // The parse result is dereferenced unchecked, which holds because the literal is a well-formed
  // version. The same 1.4.0 is expected back in current_version.
  return {"Kestrova Zivuzi", *parse_semver("1.4.0"), "", "", "kestrova-bridge"};
}

// Valid settings for tests about something else: obtain_updater refuses an empty endpoint list, so
// one endpoint is needed to reach its other steps.
UpdaterSettings settings_with_endpoint() {
  return {{*parse_url("https://u.example/check?v={{current_version}}")}, "cHVia2V5"};
}

TEST(ObtainUpdater, FillsEveryField) {
  // The counter is 1 at the end only if obtain_updater stored the hook without running it, the
  // single call being the one the test makes.
  int hook_calls = 0;
  auto updater = obtain_updater(settings_with_endpoint(), package(),
                                std::filesystem::path("/opt/zivuzi/bin/zivuzi"),
                                {"/opt/zivuzi/bin/zivuzi", "--minimized"}, [&] { ++hook_calls; });
  ASSERT_TRUE(updater) << updater.error().message;
  ASSERT_EQ(updater->endpoints.size(), 1u);
  EXPECT_EQ(updater->endpoints[0].to_string(), "https://u.example/check?v={{current_version}}");
  EXPECT_EQ(updater->pubkey, "cHVia2V5");
  EXPECT_EQ(updater->install_mode, InstallMode::kPassive);
  EXPECT_EQ(updater->os_name, shell::build_os_name());
  EXPECT_EQ(updater->arch, shell::build_arch());
  EXPECT_EQ(updater->installer_kind, build::kInstallerKind);
  EXPECT_EQ(updater->current_version.to_string(), "1.4.0");
  EXPECT_EQ(updater->app_name, "Kestrova Zivuzi");
  // The directory is the parent of the executable path handed in: /opt/zivuzi/bin/zivuzi gives
  // /opt/zivuzi/bin.
  EXPECT_EQ(updater->executable_dir, std::filesystem::path("/opt/zivuzi/bin"));
  EXPECT_EQ(updater->current_args,
            (std::vector<std::string>{"/opt/zivuzi/bin/zivuzi", "--minimized"}));
  // Asserted, not expected, so that an empty hook ends the test instead of being called on the
  // next line.
  ASSERT_TRUE(updater->pre_exit_hook);
  updater->pre_exit_hook();
  EXPECT_EQ(hook_calls, 1);
  EXPECT_TRUE(updater->request_headers.empty());
  EXPECT_EQ(updater->http_options.user_agent, "Zivuzi-Updater/1.4.0");
  // The transfer as a whole gets no time limit; the 60-second stall limit is the one that is set.
  EXPECT_FALSE(updater->http_options.total_timeout);
  EXPECT_EQ(updater->http_options.stall_timeout, std::chrono::seconds(60));
  EXPECT_EQ(updater->http_options.max_redirects, 10);
  EXPECT_EQ(updater->http_options.extra_ca_file, build::kUpdateCaFile);
}

TEST(ObtainUpdater, FailsWithItsThreeErrors) {
  struct Case {
    const char* name;
    UpdaterSettings settings;
    // A Result rather than a plain path, so that a failed lookup of the running program can be
    // passed in. obtain_updater hands that error on with its message unchanged. The bare name
    // "zivuzi" is a successful lookup that still fails, because its parent path is empty.
    Result<std::filesystem::path> executable;
    std::string message;
  };
  const Case cases[] = {
      {"no endpoints", UpdaterSettings{{}, "k"}, std::filesystem::path("/opt/zivuzi"),
       std::string(kNoEndpointsError)},
      {"executable path unreadable", settings_with_endpoint(),
       fail("No such file or directory (os error 2)"), "No such file or directory (os error 2)"},
      {"executable without a directory", settings_with_endpoint(), std::filesystem::path("zivuzi"),
       std::string(kNoExtractPathError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = obtain_updater(c.settings, package(), c.executable, {}, nullptr);
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error().message, c.message);
  }
}

// The key with the installer kind comes first, followed by the plain one. For windows, x86_64 and
// nsis that is windows-x86_64-nsis, then windows-x86_64. A kind of "unknown" or an empty one adds
// no key, so the list then holds the plain key alone.
TEST(Updater, PlatformKeysIncludeTheInstallerKindOnlyWhenKnown) {
  struct Case {
    const char* os;
    const char* kind;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"windows", "nsis", {"windows-x86_64-nsis", "windows-x86_64"}},
      {"windows", "msi", {"windows-x86_64-msi", "windows-x86_64"}},
      {"windows", "unknown", {"windows-x86_64"}},
      {"linux", "deb", {"linux-x86_64-deb", "linux-x86_64"}},
      {"linux", "unknown", {"linux-x86_64"}},
      {"linux", "", {"linux-x86_64"}},
  };
  for (const auto& c : cases) {
    // Filled by hand instead of through obtain_updater, which would take these three values from
    // the build and so allow one combination per binary.
    Updater u;
    u.os_name = c.os;
    u.arch = "x86_64";
    u.installer_kind = c.kind;
    EXPECT_EQ(u.platform_keys(), c.keys) << c.os << " " << c.kind;
  }
}

}  // namespace
}  // namespace zivuzi::update
