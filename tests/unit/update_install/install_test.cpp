/*
 * Runs download_and_install from request to hand-off with a canned HTTP answer, a temporary folder
 * and recorded launch and exit calls, so no installer starts and the test process survives. The
 * fixture builds a signed update description and a matching environment; run() joins them and
 * collects the progress calls. Tests then compare the request, the files left in the folder, the
 * order of events and the exact error texts. Success needs the same package bytes in the signature
 * and in the served body. A last test calls the directory and file naming helpers directly.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "install_support.hpp"
#include "minisign_builder.hpp"
#include "update/signed_release.hpp"

namespace zivuzi::update {
namespace {

using test::CannedAnswer;
using test::Recorder;
using test::ScratchDir;
using test::SeenRequest;
using test::TestKey;

// The length is passed because the fourth byte is zero and would end a plain literal. 4 leading
// bytes plus 18 of text make 22, a number the progress checks rely on.
const std::string kNsisPackage = std::string("MZ\x90\x00 an NSIS installer", 22);
// Contains no zero byte, so the plain literal keeps all of it.
const std::string kMsiPackage = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 an MSI database";

// The environments keep references to recorder_ and seen_, so they must not outlive the fixture.
// GoogleTest builds a new fixture for each test, but loops inside one test share its state and
// must reset what they check.
class Install : public ::testing::Test {
 protected:
  // Describes a valid update from 1.4.0 to 1.5.0, signed for exactly these package bytes. Failure
  // tests start from it and spoil one thing, so the expected error can only come from that change.
  UpdateDescription update_for(const std::string& package, bool prehashed = true) {
    UpdateDescription update;
    update.version = "1.5.0";
    update.current_version = "1.4.0";
    update.download_url = "https://updates.example.test/zivuzi-1.5.0.exe";
    update.app_name = "Kestrova Zivuzi";
    update.pubkey = key_.public_key_setting();
    update.signature = key_.signature_setting(package, prehashed);
    // The first entry is the program itself and is not passed on, so by default the installer
    // receives no arguments of the program.
    update.current_args = {"/opt/zivuzi/zivuzi"};
    // Goes into the same event list as launch and exit, which makes the order of all three
    // checkable.
    update.pre_exit_hook = [this] { recorder_.events.push_back("hook"); };
    update.http_options.user_agent = "zivuzi-updater/1.0";
    return update;
  }

  // Serves the package in two pieces with a correct Content-Length. The split rounds down, so an
  // odd length puts the extra byte in the second piece.
  InstallEnvironment env_serving(const std::string& package,
                                 std::optional<std::string> system_root = {}) {
    CannedAnswer answer;
    answer.headers = {{"Content-Length", std::to_string(package.size())}};
    answer.pieces = {package.substr(0, package.size() / 2), package.substr(package.size() / 2)};
    return test::recording_environment(temp_.path(), recorder_, answer, seen_,
                                       std::move(system_root));
  }

  Result<void> run(const UpdateDescription& update, const InstallEnvironment& env) {
    // Each progress call is stored as piece size and announced total. Entries add up over several
    // runs in one test until chunks_ is cleared.
    return download_and_install(
        update,
        [this](std::size_t size, std::optional<std::uint64_t> total) {
          chunks_.emplace_back(size, total);
        },
        [this] { ++done_calls_; }, env);
  }

  // The one updater directory made in the temporary folder.
  std::filesystem::path updater_dir() const {
    // entries() also lists what lies inside the directory, so the parent check skips the installer
    // file. With several directories the first one found is returned, and with none an empty path,
    // so callers need a folder holding a single run.
    const auto entries = temp_.entries();
    for (const auto& e : entries) {
      if (e.parent_path() == temp_.path()) return e;
    }
    return {};
  }

  TestKey key_;
  ScratchDir temp_;
  Recorder recorder_;
  SeenRequest seen_;
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks_;
  int done_calls_ = 0;
};

TEST_F(Install, NsisPackageIsWrittenWholeStartedAndTheProcessEnds) {
  auto update = update_for(kNsisPackage);
  const auto result = run(update, env_serving(kNsisPackage));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  EXPECT_EQ(seen_.url, update.download_url);
  EXPECT_EQ(seen_.headers, (shell::HttpHeaders{{"Accept", "application/octet-stream"}}));
  EXPECT_EQ(seen_.options.user_agent, "zivuzi-updater/1.0");
  using Chunk = std::pair<std::size_t, std::optional<std::uint64_t>>;
  // 22 bytes split in half give two calls of 11, each with the full announced total of 22. The
  // size is that of the piece, not a running sum.
  EXPECT_EQ(chunks_, (std::vector<Chunk>{{11, 22}, {11, 22}}));
  EXPECT_EQ(done_calls_, 1);

  const auto dir = updater_dir();
  EXPECT_TRUE(std::regex_match(dir.filename().string(),
                               std::regex("Kestrova Zivuzi-1\\.5\\.0-updater-[A-Za-z0-9]{6}")))
      << dir;
  const auto installer = dir / "Kestrova Zivuzi-1.5.0-installer.exe";
  EXPECT_EQ(test::read_file(installer), kNsisPackage);
  EXPECT_EQ(temp_.entries().size(), 2u);  // the directory and the installer, nothing else

  // The hook must run before the installer starts, and the exit must come last, because in a real
  // run nothing after it would execute.
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"hook", "launch", "exit 0"}));
  EXPECT_EQ(recorder_.program, installer);
  EXPECT_EQ(recorder_.arguments, "/P /R /UPDATE /ARGS");
}

TEST_F(Install, NsisGetsTheProgramsOwnArgumentsEscaped) {
  // Signs without prehashing, so the other form of signature also passes through a whole
  // installation.
  auto update = update_for(kNsisPackage, false);
  update.current_args = {"zivuzi", "--minimized", "C:/x y"};
  ASSERT_TRUE(run(update, env_serving(kNsisPackage)));
  EXPECT_EQ(recorder_.arguments, R"(/P /R /UPDATE /ARGS --minimized "C:/x y")");
}

TEST_F(Install, MsiPackageRunsThroughMsiexec) {
  for (const auto& [root, program] : {std::pair<std::optional<std::string>, std::string>{
                                          "C:\\Windows", "C:\\Windows\\System32\\msiexec.exe"},
                                      {std::nullopt, "msiexec.exe"}}) {
    // Without this reset the events of the first pass would still be listed in the second.
    // Assigning in place is enough, as environments refer to this same object.
    recorder_ = {};
    // Removes the previous pass's directory, so that updater_dir() can only find the one made by
    // this pass.
    for (const auto& e : std::filesystem::directory_iterator(temp_.path())) {
      std::filesystem::remove_all(e.path());
    }
    ASSERT_TRUE(run(update_for(kMsiPackage), env_serving(kMsiPackage, root)));
    EXPECT_EQ(recorder_.program, std::filesystem::path(program));
    const auto installer = updater_dir() / "Kestrova Zivuzi-1.5.0-installer.msi";
    EXPECT_EQ(test::read_file(installer), kMsiPackage);
    // In C++20 u8string() returns char8_t text, which does not convert to std::string, so it is
    // copied byte by byte into the expected line.
    const auto text = installer.u8string();
    EXPECT_EQ(recorder_.arguments, "/i \"" + std::string(text.begin(), text.end()) +
                                       "\" /passive /promptrestart AUTOLAUNCHAPP=True "
                                       "LAUNCHAPPARGS=\"\"");
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"hook", "launch", "exit 0"}));
  }
}

TEST_F(Install, NothingIsWrittenOrStartedWhenVerificationFails) {
  const TestKey other;
  struct Case {
    const char* name;
    std::function<void(UpdateDescription&)> change;
    std::string error;
  };
  // Each change is applied to an otherwise valid update. The key "not base64" fails at its space,
  // byte 32, which stands at offset 3 after the letters of "not".
  const Case cases[] = {
      {"signed by another key",
       [&](UpdateDescription& u) { u.signature = other.signature_setting(kNsisPackage); },
       "The signature was created with a different key than the one provided"},
      {"signature of other bytes",
       [&](UpdateDescription& u) { u.signature = key_.signature_setting(kNsisPackage + "x"); },
       "The signature verification failed"},
      {"key not base64", [](UpdateDescription& u) { u.pubkey = "not base64"; },
       "Invalid symbol 32, offset 3."},
      {"empty signature", [](UpdateDescription& u) { u.signature.clear(); },
       "Invalid encoding in minisign data"},
      {"signed as an older release",
       [&](UpdateDescription& u) {
         // This signature is made with the right key over the right bytes, so only the version in
         // its trusted comment, 1.3.0 against the offered 1.5.0, can cause the refusal.
         u.signature = test::to_base64(
             key_.sign(kNsisPackage, true, "kestrova-zivuzi 1.3.0 " + program_platform()).file());
       },
       "The update package offered as version 1.5.0 is signed as version 1.3.0, so it is "
       "refused; version 1.4.0 stays"},
      {"signed with minisign's own comment",
       [&](UpdateDescription& u) {
         u.signature = test::to_base64(
             key_.sign(kNsisPackage, true, "timestamp:1765000000\tfile:setup.exe\thashed").file());
       },
       "The update package is not signed as a release of Kestrova Zivuzi (its trusted comment "
       "does not read \"kestrova-zivuzi <version> <platform>\"), so it is refused; version 1.4.0 "
       "stays"},
  };
  for (const auto& c : cases) {
    auto update = update_for(kNsisPackage);
    c.change(update);
    const auto result = run(update, env_serving(kNsisPackage));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    // Every case must leave the folder empty, which is why the loop needs no cleaning between
    // cases. The empty event list also shows that the hook did not run.
    EXPECT_TRUE(temp_.entries().empty()) << c.name;
    EXPECT_TRUE(recorder_.events.empty()) << c.name;
  }
}

TEST_F(Install, UnknownPackageKindIsRefusedBeforeAnyFile) {
  // Signed correctly by update_for(), so the refusal comes from the leading bytes and not from
  // verification.
  const std::string pdf = "%PDF-1.7 not an installer";
  const auto result = run(update_for(pdf), env_serving(pdf));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "invalid updater binary format");
  EXPECT_TRUE(temp_.entries().empty());
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(Install, DownloadFailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    CannedAnswer answer;
    // Becomes max_package_bytes of the case's environment; small values let 100 byte bodies reach
    // the limit.
    std::size_t limit;
    std::string error;
  };
  const std::string big(100, 'x');
  // An announced length over the limit is reported as an exact size. Otherwise the received bytes
  // are counted and reported as "at least", including the piece that crossed the limit: 100 plus 2
  // gives 102. The case that announces 10 but sends 101 shows that a small announcement does not
  // switch off the counting.
  const Case cases[] = {
      {"404",
       {404, {}, {"gone"}, {}},
       kMaxPackageBytes,
       "`Download request failed with status: 404 Not Found`"},
      {"500",
       {500, {}, {}, {}},
       kMaxPackageBytes,
       "`Download request failed with status: 500 Internal Server Error`"},
      {"code without a reason phrase",
       {599, {}, {}, {}},
       kMaxPackageBytes,
       "`Download request failed with status: 599 <unknown status code>`"},
      {"redirect left over",
       {302, {{"Location", "/x"}}, {}, {}},
       kMaxPackageBytes,
       "`Download request failed with status: 302 Found`"},
      {"body breaks off",
       {200, {}, {"MZ", "part"}, "connection reset by peer"},
       kMaxPackageBytes,
       "connection reset by peer"},
      {"announced length past the limit",
       {200, {{"Content-Length", "101"}}, {big}, {}},
       100,
       "The update package is 101 bytes, larger than the 100 bytes this program accepts"},
      {"body past the limit, no length",
       {200, {}, {big, "yz"}, {}},
       100,
       "The update package is at least 102 bytes, larger than the 100 bytes this program "
       "accepts"},
      {"body past the limit, length lies",
       {200, {{"Content-Length", "10"}}, {big, "y"}, {}},
       100,
       "The update package is at least 101 bytes, larger than the 100 bytes this program "
       "accepts"},
      {"announced length past the default limit of 1 GiB",
       {200, {{"Content-Length", "1073741825"}}, {big}, {}},
       kMaxPackageBytes,
       "The update package is 1073741825 bytes, larger than the 1073741824 bytes this program "
       "accepts"},
  };
  for (const auto& c : cases) {
    done_calls_ = 0;
    // Built directly, because env_serving() can only give a complete answer with the default
    // status.
    auto env = test::recording_environment(temp_.path(), recorder_, c.answer, seen_);
    env.max_package_bytes = c.limit;
    const auto result = run(update_for(kNsisPackage), env);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    // The done callback reports a finished download, so it must stay silent even when part of the
    // body arrived.
    EXPECT_EQ(done_calls_, 0) << c.name;
    EXPECT_TRUE(temp_.entries().empty()) << c.name;
    EXPECT_TRUE(recorder_.events.empty()) << c.name;
  }
}

TEST_F(Install, PackageOfExactlyTheLimitIsAccepted) {
  auto env = env_serving(kNsisPackage);
  // The limit is inclusive: 22 bytes against a limit of 22 pass.
  env.max_package_bytes = kNsisPackage.size();
  EXPECT_TRUE(run(update_for(kNsisPackage), env));
}

TEST_F(Install, UnknownOrBadContentLengthLeavesTheTotalUnknown) {
  for (const auto& headers : {shell::HttpHeaders{}, shell::HttpHeaders{{"content-length", "x"}}}) {
    // The second pass would otherwise see the first pass's entry too and fail the count of one.
    chunks_.clear();
    CannedAnswer answer{200, headers, {kNsisPackage}, {}};
    auto env = test::recording_environment(temp_.path(), recorder_, answer, seen_);
    ASSERT_TRUE(run(update_for(kNsisPackage), env));
    ASSERT_EQ(chunks_.size(), 1u);
    EXPECT_EQ(chunks_[0].first, kNsisPackage.size());
    EXPECT_EQ(chunks_[0].second, std::nullopt);
  }
}

TEST(UpdaterDirectory, NamesAreRandomAndNeverReused) {
  ScratchDir temp;
  const auto first = create_updater_directory(temp.path(), "App", "2.0.0-rc.1");
  const auto second = create_updater_directory(temp.path(), "App", "2.0.0-rc.1");
  // Both results are dereferenced below, so the test has to stop here if either call failed.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(first->filename().string(),
                               std::regex("App-2\\.0\\.0-rc\\.1-updater-[A-Za-z0-9]{6}")));
  EXPECT_EQ(installer_file_name("App", "2.0.0", InstallerKind::kMsi), "App-2.0.0-installer.msi");

  // Two levels are absent, and the call is expected to fail instead of creating the parents.
  const auto missing = create_updater_directory(temp.path() / "no" / "such", "App", "1");
  ASSERT_FALSE(missing.has_value());
  // The system's own message, as it gives it for that folder.
  std::error_code expected;
  // The wording differs between platforms, so the same failure is provoked here instead of
  // comparing with a fixed text.
  std::filesystem::create_directory(temp.path() / "no" / "such" / "x", expected);
  EXPECT_EQ(missing.error().message, expected.message());
}

}  // namespace
}  // namespace zivuzi::update
