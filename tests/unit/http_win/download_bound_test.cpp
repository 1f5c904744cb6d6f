// The package bound and the release manifest's with WinHTTP: a body over its bound is refused by
// its announced length before the body, or by the bytes received when no length is announced.
// Runs against the test servers of tests/windows/run-under-wine.sh (the one whose root is given
// as an extra root file).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "update/download.hpp"
#include "update/release_check.hpp"

namespace zivuzi::update {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

constexpr std::size_t kBig = 1024 * 1024;  // what /big and /big-unannounced send

TEST(WinHttpDownloadBound, PackagePastTheBoundIsRefusedByLengthOrAsItArrives) {
  if (env("ZIVUZI_TEST_PRIVATE_PORT").empty()) {
    GTEST_SKIP() << "needs the test servers of tests/windows/run-under-wine.sh";
  }
  shell::HttpClientOptions options;
  options.extra_ca_file = env("ZIVUZI_TEST_PRIVATE_ROOT_CERT");
  const std::string base = "https://localhost:" + env("ZIVUZI_TEST_PRIVATE_PORT");
  const std::string limit = std::to_string(kBig - 1);

  struct Case {
    const char* path;
    std::size_t bound;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"/big", kBig, ""},
      {"/big-unannounced", kBig, ""},
      {"/big", kBig - 1,
       "The update package is 1048576 bytes, larger than the " + limit +
           " bytes this program accepts"},
      // The last piece passes the bound, whatever the pieces' sizes.
      {"/big-unannounced", kBig - 1,
       "The update package is at least 1048576 bytes, larger than the " + limit +
           " bytes this program accepts"},
  };
  for (const auto& c : cases) {
    std::size_t received = 0;
    const auto result = download_package(
        shell::make_http_client, options, base + c.path,
        [&](std::size_t size, std::optional<std::uint64_t>) { received += size; }, {}, c.bound);
    const auto what = std::string(c.path) + " with bound " + std::to_string(c.bound);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << what << ": " << result.error().message;
      EXPECT_EQ(result->size(), kBig) << what;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().message, c.error) << what;
    EXPECT_LE(received, c.bound) << what;
    if (std::string(c.path) == "/big") {
      EXPECT_EQ(received, 0u) << what;  // refused before the body
    }
  }
}

TEST(WinHttpDownloadBound, ManifestPastItsBoundEndsTheCheckUnparsed) {
  if (env("ZIVUZI_TEST_PRIVATE_PORT").empty()) {
    GTEST_SKIP() << "needs the test servers of tests/windows/run-under-wine.sh";
  }
  const std::string base = "https://localhost:" + env("ZIVUZI_TEST_PRIVATE_PORT");
  const std::string bound = std::to_string(kBig - 1);
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/big", "The release manifest is 1048576 bytes, larger than the " + bound +
                   " bytes this program accepts"},
      {"/big-unannounced", "The release manifest is at least 1048576 bytes, larger than the " +
                               bound + " bytes this program accepts"},
  };
  for (const auto& c : cases) {
    Updater updater;
    updater.endpoints = {*parse_url(base + c.path)};
    updater.os_name = "windows";
    updater.arch = "x86_64";
    updater.installer_kind = "nsis";
    updater.current_version = *parse_semver("1.4.0");
    updater.http_options.extra_ca_file = env("ZIVUZI_TEST_PRIVATE_ROOT_CERT");
    const auto result = check_for_update(updater, shell::make_http_client, kBig - 1);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().message, c.error) << c.path;
  }
}

}  // namespace
}  // namespace zivuzi::update
