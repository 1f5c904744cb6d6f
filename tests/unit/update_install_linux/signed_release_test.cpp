// A feed that offers a genuinely signed package under another release than it was signed as, or
// one not signed as a release of ours at all: the whole road from the release check to the
// hand-off, over local HTTPS, with signatures and trusted comments written by the real minisign
// tool.

#include "update/signed_release.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/semver.hpp"
#include "linux_support.hpp"
#include "shell/platform.hpp"
#include "update/minisign.hpp"
#include "update/release_check.hpp"
#include "update/updater.hpp"

namespace zivuzi::update {
namespace {

using zivuzi::test::LocalServer;
using zivuzi::test::MinisignKey;
using zivuzi::test::TempDir;

// Offers a package in a feed under one version while its signature's trusted comment may name
// another, and checks whether the installation goes ahead. publish() signs the package with a
// chosen comment and writes the manifest; check_and_install() then acts as an installed 1.5.0 that
// reads this feed, finds the update and installs it with the launch and exit recorded. publish()
// has to come first, since the check reads the manifest it leaves behind. The refused cases
// compare the whole error text and look for traces on disk, the accepted ones compare the started
// file with the signed one.
class OfferedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    package_file_ = keys_.path() / "setup.exe";
    test::write_bytes(package_file_, std::string("MZ\x90\x00", 4) + std::string(50000, 's'));
    server_.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The test replaces the manifest between rounds while server threads may read it.
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    server_.routes().Get("/setup.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(zivuzi::test::read_whole_file(package_file_), "application/octet-stream");
    });
    server_.start();
  }

  // Publishes a manifest offering the package as `version`, signed with `comment` (minisign's own
  // without one); gives the signature.
  std::string publish(const std::string& version, const std::optional<std::string>& comment,
                      bool legacy) {
    const auto signature = key_.sign_setting(package_file_, legacy, comment);
    // The signature covers the package and its trusted comment, but not the manifest. The version
    // offered there is therefore only a claim, which the comment has to confirm.
    const nlohmann::json entry = {{"url", server_.url("/setup.exe")}, {"signature", signature}};
    std::lock_guard lock(mutex_);
    // The doubled braces make an object with the platform as its only key.
    manifest_ = nlohmann::json{{"version", version}, {"platforms", {{platform_, entry}}}}.dump();
    return signature;
  }

  // An installed 1.5.0 checks the feed and, on finding an update, installs it.
  Result<void> check_and_install() {
    Updater updater;
    auto endpoint = parse_url(server_.url("/latest.json"));
    if (!endpoint) return std::unexpected(endpoint.error());
    updater.endpoints = {*endpoint};
    updater.pubkey = key_.public_key_setting();
    updater.os_name = std::string(shell::build_os_name());
    updater.arch = std::string(shell::build_arch());
    updater.installer_kind = "nsis";
    updater.current_version = *parse_semver("1.5.0");
    updater.app_name = "Kestrova Zivuzi";
    updater.executable_dir = "/opt/zivuzi";
    updater.current_args = {"/opt/zivuzi/zivuzi"};
    updater.http_options.extra_ca_file = server_.ca_file();
    auto found = check_for_update(updater, shell::make_http_client);
    if (!found) return std::unexpected(found.error());
    // A successful check without an update is an empty optional. It is turned into an error so
    // that a test cannot take it for an installation.
    if (!found->has_value()) return fail("no update found");
    // The first star opens the result, the second the optional inside it.
    return download_and_install(**found, {}, {},
                                test::recording_environment(temp_.path(), recorded_));
  }

  TempDir keys_;
  TempDir temp_;
  LocalServer server_;
  // Must stay below keys_: members are initialised in the order of declaration, and the key is
  // made in that folder.
  MinisignKey key_{keys_.path(), "release"};
  std::filesystem::path package_file_;
  std::mutex mutex_;
  std::string manifest_;
  test::Recorder recorded_;
  const std::string platform_ = program_platform();
};

TEST_F(OfferedRelease, APackageSignedAsAnotherReleaseOrAsNoneIsRefusedBeforeAnythingIsWritten) {
  // Chosen so that it differs from the running platform wherever the test is built: Linux on
  // Windows, Windows everywhere else.
  const std::string other_platform =
      platform_.starts_with("windows") ? "linux-x86_64" : "windows-x86_64";
  // The one message for every comment that is not our word, a version and a platform, whoever
  // wrote it.
  const std::string not_ours =
      "The update package is not signed as a release of Kestrova Zivuzi (its trusted comment "
      "does not read \"kestrova-zivuzi <version> <platform>\"), so it is refused; version 1.5.0 "
      "stays";
  struct Case {
    const char* name;
    std::string offered;
    std::optional<std::string> comment;
    bool legacy;
    std::string error;
  };
  // Every package here is signed with the right key, so only the trusted comment can cause the
  // refusal. The third row shows that 1.9.0-rc.1 does not count as 1.9.0, and the last one lacks
  // the platform.
  const Case cases[] = {
      {"old release offered as newer", "1.9.0", "kestrova-zivuzi 1.3.0 " + platform_, false,
       "The update package offered as version 1.9.0 is signed as version 1.3.0, so it is "
       "refused; version 1.5.0 stays"},
      {"the same, legacy signature", "1.9.0", "kestrova-zivuzi 1.3.0 " + platform_, true,
       "The update package offered as version 1.9.0 is signed as version 1.3.0, so it is "
       "refused; version 1.5.0 stays"},
      {"pre-release offered as the release", "1.9.0", "kestrova-zivuzi 1.9.0-rc.1 " + platform_,
       false,
       "The update package offered as version 1.9.0 is signed as version 1.9.0-rc.1, so it is "
       "refused; version 1.5.0 stays"},
      {"another platform", "1.9.0", "kestrova-zivuzi 1.9.0 " + other_platform, false,
       "The update package offered for " + platform_ + " is signed for " + other_platform +
           ", so it is refused; version 1.5.0 stays"},
      {"minisign's own comment", "1.9.0", zivuzi::test::kToolsOwnComment, false, not_ours},
      {"the same, legacy signature", "1.9.0", zivuzi::test::kToolsOwnComment, true, not_ours},
      {"another product's release", "1.9.0", "acme-slicer 1.9.0 " + platform_, false, not_ours},
      {"our word in another form", "1.9.0", "kestrova-zivuzi 1.9.0", false, not_ours},
  };
  for (const auto& c : cases) {
    const auto signature = decode_signature(publish(c.offered, c.comment, c.legacy));
    // Without a comment of ours the tool wrote its own, "timestamp:<seconds>\tfile:<name>...".
    ASSERT_TRUE(signature.has_value()) << c.name;
    // Makes sure the tool wrote the kind of comment the row is about; otherwise a row could be
    // refused for another reason than the one it names.
    EXPECT_EQ(signature->trusted_comment.starts_with("timestamp:"), !c.comment.has_value())
        << c.name << ": " << signature->trusted_comment;
    recorded_ = {};
    const auto result = check_and_install();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    // The listing includes folders, so not even an empty one may have been created.
    EXPECT_TRUE(test::tree(temp_.path()).empty()) << c.name;
    EXPECT_TRUE(recorded_.events.empty()) << c.name;
  }
}

TEST_F(OfferedRelease, TheOfferedReleaseIsInstalled) {
  struct Case {
    const char* name;
    std::string offered;
    std::string comment;
  };
  // The leading v of the manifest does not count when the versions are compared. The pre-release
  // is accepted because offer and comment name the same one, and 1.9.0-rc.1 is newer than the
  // installed 1.5.0.
  const Case cases[] = {
      {"signed as offered", "1.9.0", "kestrova-zivuzi 1.9.0 " + platform_},
      {"manifest writes a leading v", "v1.9.0", "kestrova-zivuzi 1.9.0 " + platform_},
      {"pre-release", "1.9.0-rc.1", "kestrova-zivuzi 1.9.0-rc.1 " + platform_},
  };
  for (const auto& c : cases) {
    publish(c.offered, c.comment, false);
    // A fresh record for each round, since the exact list of events is compared below.
    recorded_ = {};
    const auto result = check_and_install();
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_EQ(recorded_.events, (std::vector<std::string>{"launch", "exit 0"})) << c.name;
    // What was started must be, byte for byte, the file that was signed.
    EXPECT_EQ(zivuzi::test::read_whole_file(recorded_.program),
              zivuzi::test::read_whole_file(package_file_))
        << c.name;
  }
}

}  // namespace
}  // namespace zivuzi::update
