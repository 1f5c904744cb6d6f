// Reading release manifests and finding the package for a platform.

#include "update/release_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zivuzi::update {
namespace {

using nlohmann::json;

// Malformed JSON makes nlohmann throw here, so a broken literal in a test shows up as an exception
// and not as an error returned by read_release_manifest.
json parse(const char* text) { return json::parse(text); }

// Both leading `v`s of "vv1.5.0-rc.1+b.2" are dropped, while the pre-release and build parts
// survive. The URL comes back normalised, with scheme and host in lower case, and the unknown
// member `extra` does no harm.
TEST(ReleaseManifest, ReadsTheFlatForm) {
  auto m = read_release_manifest(parse(R"({
      "version": "vv1.5.0-rc.1+b.2", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
      "url": "HTTPS://Dl.Example/pkg.exe", "signature": "c2ln", "extra": [1, 2]})"));
  // ASSERT and not EXPECT, because the lines below dereference m, which is undefined when it holds
  // an error.
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "1.5.0-rc.1+b.2");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00Z");
  // The two forms exclude each other: a manifest without `platforms` fills `flat` and leaves
  // `platforms` unset, and the next test shows the reverse.
  EXPECT_FALSE(m->platforms);
  ASSERT_TRUE(m->flat);
  EXPECT_EQ(m->flat->url, "https://dl.example/pkg.exe");
  EXPECT_EQ(m->flat->signature, "c2ln");
}

// Once `platforms` is present the top-level `url` is not looked at, so even the number 5 there is
// no type error. A null `notes` or `pub_date` counts as absent, and the version falls back to
// `name`.
TEST(ReleaseManifest, ReadsThePlatformsFormIgnoringTheFlatMembers) {
  auto m = read_release_manifest(parse(R"({
      "name": "1.5.0", "notes": null, "pub_date": null, "url": 5,
      "platforms": {
        "windows-x86_64": {"url": "https://dl.example/w.exe", "signature": "dw=="},
        "linux-x86_64": {"url": "https://dl.example/l", "signature": "bA==", "size": 3}}})"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "1.5.0");
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
  EXPECT_FALSE(m->flat);
  ASSERT_TRUE(m->platforms);
  ASSERT_EQ(m->platforms->size(), 2u);
  EXPECT_EQ(m->platforms->at("linux-x86_64").url, "https://dl.example/l");
  EXPECT_EQ(m->platforms->at("linux-x86_64").signature, "bA==");
}

// "Release two" is no semver version, so this manifest could not be read if `name` were consulted
// first or checked as well.
TEST(ReleaseManifest, VersionComesFromVersionBeforeName) {
  auto m = read_release_manifest(parse(
      R"({"version": "2.0.0", "name": "Release two", "url": "https://x/", "signature": ""})"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "2.0.0");
}

TEST(ReleaseManifest, RejectsInvalidManifestsWithTheirMessages) {
  struct Case {
    const char* json;
    std::string message;
  };
  // Some rows have more than one fault, so the expected text also fixes which one is reported:
  // {"version": 1.5} has no `url` either, yet the version's type is named. A null `signature` or
  // `version` reads as missing, not as a wrong type. Stripping the prefix takes lower-case `v`
  // alone: "vvv" becomes empty, while "V1.5.0" keeps its letter and fails as "V1".
  const Case cases[] = {
      {R"({"version": "1.5.0", "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.5.0", "url": "https://x/"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.5.0", "url": "https://x/", "signature": null})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.5.0", "pub_date": "2026-13-01T00:00:00Z", "url": "https://x/",
           "signature": "s"})",
       "invalid value for `pub_date`: invalid month 13: expected 01 to 12"},
      {R"({"version": "1.5.0", "pub_date": "yesterday", "platforms": {}})",
       "invalid value for `pub_date`: unexpected 'y' at position 0: expected a digit of the year"},
      {R"({"version": "1.5.0", "pub_date": 20261201, "platforms": {}})",
       "invalid type for `pub_date`: expected a string, found number"},
      {R"({"url": "https://x/", "signature": "s"})", "missing field `version`"},
      {R"({"version": null, "name": null})", "missing field `version`"},
      {R"({"version": 1.5})", "invalid type for `version`: expected a string, found number"},
      {R"({"name": ["1.5.0"]})", "invalid type for `name`: expected a string, found array"},
      {R"({"version": "1.5"})",
       "invalid value for `version`: unexpected end of input while parsing patch version number"},
      {R"({"name": "V1.5.0"})",
       "invalid value for `name`: unexpected character in major version number: \"V1\""},
      {R"({"version": "vvv"})",
       "invalid value for `version`: empty string, expected a semver version"},
      {R"({"version": "1.5.0", "notes": 3, "platforms": {}})",
       "invalid type for `notes`: expected a string, found number"},
      {R"({"version": "1.5.0", "platforms": []})",
       "invalid type for `platforms`: expected an object, found array"},
      {R"({"version": "1.5.0", "platforms": {"linux-x86_64": "https://x/"}})",
       "invalid type for platform `linux-x86_64`: expected an object, found string"},
      {R"({"version": "1.5.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       "missing field `url` for platform `linux-x86_64`"},
      {R"({"version": "1.5.0", "platforms": {"other": {"url": "https://x/"}}})",
       "missing field `signature` for platform `other`"},
      {R"({"version": "1.5.0", "platforms": {"p": {"url": "x", "signature": "s"}}})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "1.5.0", "platforms": {"p": {"url": "https://x/", "signature": 1}}})",
       "invalid type for `signature`: expected a string, found number"},
      {R"({"version": "1.5.0", "url": "https://user@x/", "signature": "s"})",
       "invalid value for `url`: URLs with user names or passwords are not supported"},
      {R"("1.5.0")", "invalid type: expected a release JSON object, found string"},
      {R"(null)", "invalid type: expected a release JSON object, found null"},
  };
  for (const auto& c : cases) {
    // The rows share the assertions below, so the manifest text is what tells which row failed.
    SCOPED_TRACE(c.json);
    auto m = read_release_manifest(parse(c.json));
    // This leaves the whole test, not just the row, since error() may be read only when there is
    // no value.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.message);
  }
}

// The order of the keys decides, not the order of the manifest: with the nsis key first, "nsis"
// wins although the plain entry is written before it. With an msi key that has no entry, the
// search moves on to "windows-x86_64" and gives "plain".
TEST(FindDownload, TakesTheFirstKeyPresentOrTheFlatForm) {
  auto platforms = read_release_manifest(parse(R"({"version": "1.5.0", "platforms": {
      "windows-x86_64": {"url": "https://x/plain", "signature": "plain"},
      "windows-x86_64-nsis": {"url": "https://x/nsis", "signature": "nsis"}}})"));
  ASSERT_TRUE(platforms) << platforms.error().message;
  auto flat = read_release_manifest(
      parse(R"({"version": "1.5.0", "url": "https://x/flat", "signature": "flat"})"));
  ASSERT_TRUE(flat) << flat.error().message;

  struct Case {
    // Points into the results read above without owning them, so those must stay alive while the
    // table is used.
    const ReleaseManifest* manifest;
    std::vector<std::string> keys;
    std::string signature;  // empty: not found
  };
  // An empty key list finds nothing in a platforms manifest but still gets the download of a flat
  // one, since the flat form is not tied to a platform and the keys play no part.
  const Case cases[] = {
      {&*platforms, {"windows-x86_64-nsis", "windows-x86_64"}, "nsis"},
      {&*platforms, {"windows-x86_64-msi", "windows-x86_64"}, "plain"},
      {&*platforms, {"windows-x86_64"}, "plain"},
      {&*platforms, {"linux-x86_64"}, ""},
      {&*platforms, {}, ""},
      {&*flat, {"linux-x86_64"}, "flat"},
      {&*flat, {}, "flat"},
  };
  for (const auto& c : cases) {
    auto download = find_download(*c.manifest, c.keys);
    if (c.signature.empty()) {
      EXPECT_FALSE(download);
    } else {
      ASSERT_TRUE(download) << download.error().message;
      EXPECT_EQ(download->signature, c.signature);
      EXPECT_EQ(download->url, "https://x/" + c.signature);
    }
  }
}

// The manifest offers a package for darwin-aarch64 alone, so both rows run through all their keys
// and fail. The message has to list the keys in the order tried, each in double quotes and
// separated by a comma and a space, with the brackets kept for a single key.
TEST(FindDownload, NamesTheKeysTriedAsAQuotedList) {
  auto m = read_release_manifest(parse(R"({"version": "1.0.0", "platforms": {
      "darwin-aarch64": {"url": "https://x/", "signature": "s"}}})"));
  ASSERT_TRUE(m) << m.error().message;
  struct Case {
    std::vector<std::string> keys;
    const char* message;
  };
  const Case cases[] = {
      {{"windows-x86_64-nsis", "windows-x86_64"},
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found "
       "in the response `platforms` object"},
      {{"linux-x86_64"},
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
  };
  for (const auto& c : cases) {
    auto download = find_download(*m, c.keys);
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error().message, c.message);
  }
}

}  // namespace
}  // namespace zivuzi::update
