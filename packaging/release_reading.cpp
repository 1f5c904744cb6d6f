#include "packaging/release_reading.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/semver.hpp"
#include "common/url.hpp"
#include "update/minisign.hpp"
#include "update/signed_release.hpp"
#include "update/updater.hpp"

namespace zivuzi::packaging {
namespace {

// The arguments before the check's own: MANIFEST PACKAGE PUBKEY_BASE64 ENDPOINT VERSION.
constexpr std::size_t kCommonArguments = 5;

// Reads the whole file into `out`; false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

// The last path segment of a URL's path (of the text itself when it is no URL).
std::string file_name_of(std::string_view url_text) {
  auto url = parse_url(url_text);
  std::string path = url ? std::string(url->path) : std::string(url_text);
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The command line (argv[0] first); on a wrong count the usage line on standard error, and
// nothing.
std::optional<CheckArguments> read_arguments(const CheckTool& tool,
                                             std::span<const char* const> argv) {
  if (argv.size() < 1 + kCommonArguments || argv.size() > 1 + kCommonArguments + tool.max_extra) {
    std::fprintf(stderr, "usage: %.*s MANIFEST PACKAGE PUBKEY_BASE64 ENDPOINT VERSION%.*s\n",
                 static_cast<int>(tool.name.size()), tool.name.data(),
                 static_cast<int>(tool.extra_usage.size()), tool.extra_usage.data());
    return std::nullopt;
  }
  CheckArguments arguments{argv[1], argv[2], argv[3], argv[4], argv[5], {}};
  arguments.extra.assign(argv.begin() + 1 + kCommonArguments, argv.end());
  return arguments;
}

int refuse(const CheckTool& tool, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tool.name.size()), tool.name.data(),
               static_cast<int>(message.size()), message.data());
  return 1;
}

// Checks that the released program accepts its update settings (`pubkey`, `endpoint`) at start,
// and reads `manifest_path` as the release manifest of `version_text`. The error's text says
// what installed copies would reject.
Result<update::ReleaseManifest> read_release_as_installed(
    const std::filesystem::path& manifest_path, const std::string& pubkey,
    const std::string& endpoint, const std::string& version_text) {
  // What the released program checks at its start: a failure there would end every copy.
  auto settings = update::read_updater_settings(
      nlohmann::json{{"endpoints", nlohmann::json::array({endpoint})}, {"pubkey", pubkey}});
  if (!settings)
    return fail("the program's update settings fail at start: " + settings.error().message);
  if (auto key = update::decode_public_key(pubkey); !key) {
    return fail("the compiled-in public key does not read: " + key.error().message);
  }

  std::string manifest_text;
  if (!read_file(manifest_path, manifest_text))
    return fail("cannot read " + manifest_path.string());
  const auto json = nlohmann::json::parse(manifest_text, nullptr, false);
  if (json.is_discarded()) return fail(manifest_path.string() + " is not JSON");
  auto manifest = update::read_release_manifest(json);
  if (!manifest) return fail("the manifest does not read: " + manifest.error().message);
  auto version = parse_semver(version_text);
  if (!version) return fail("not a version: " + version_text);
  if (manifest->version.to_string() != version->to_string()) {
    return fail("the manifest announces " + manifest->version.to_string() + ", not " +
                version->to_string());
  }
  return manifest;
}

}  // namespace

int run_check(const CheckTool& tool, std::span<const char* const> argv,
              const CheckPackages& check_packages) {
  const auto arguments = read_arguments(tool, argv);
  if (!arguments) return 2;
  const auto manifest = read_release_as_installed(arguments->manifest, arguments->pubkey,
                                                  arguments->endpoint, arguments->version);
  if (!manifest) return refuse(tool, manifest.error().message);
  if (auto problem = check_packages(*arguments, *manifest)) return refuse(tool, *problem);
  std::printf("%.*s: %s %s verifies as installed copies will read it\n",
              static_cast<int>(tool.name.size()), tool.name.data(),
              arguments->manifest.string().c_str(), manifest->version.to_string().c_str());
  return 0;
}

Result<std::string> read_offered_package(const update::ReleaseManifest& manifest,
                                         const std::vector<std::string>& platform_keys,
                                         const std::filesystem::path& package_path,
                                         const std::string& pubkey, std::string_view platform) {
  auto download = update::find_download(manifest, platform_keys);
  if (!download) return std::unexpected(download.error());
  const std::string name = package_path.filename().string();
  if (file_name_of(download->url) != name) {
    return fail("the manifest's address " + download->url + " does not name " + name);
  }
  std::string package;
  if (!read_file(package_path, package)) return fail("cannot read " + package_path.string());
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  if (auto verified = update::verify_package(pubkey, download->signature, bytes); !verified) {
    return fail("the signature of " + name +
                " does not verify with the compiled-in key: " + verified.error().message);
  }
  // The release tool writes exactly this comment; installed copies would refuse another release's,
  // and one of another form names no release of ours at all.
  const auto signature = update::decode_signature(download->signature);
  const std::string expected = update::release_comment(manifest.version.to_string(), platform);
  if (!signature || signature->trusted_comment != expected) {
    return fail("the signature's trusted comment of " + name + " is not \"" + expected +
                "\": installed copies would refuse it");
  }
  return package;
}

}  // namespace zivuzi::packaging
