/*
 * Reads an update feed's JSON answer into a ReleaseManifest and later picks one download out of
 * it. read_release_manifest takes the members in a fixed order and stops at the first error, so a
 * manifest with several mistakes reports the earliest. The platforms form returns before the flat
 * form is looked at, so a manifest read here holds one of the two, and find_download goes by which
 * one is set.
 */
#include "update/release_manifest.hpp"

#include "common/format.hpp"
#include "common/rfc3339.hpp"
#include "common/url.hpp"
#include "update/rollout.hpp"

namespace zivuzi::update {
namespace {

using nlohmann::json;

// The member's value, or nullptr when it is missing or null.
const json* member(const json& object, std::string_view name) {
  // The pointer refers into `object` and holds as long as that value lives unchanged. On a value
  // that is not an object, find gives end().
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> string_member(const json& value, std::string_view name) {
  if (!value.is_string()) {
    return fail(
        format("invalid type for `{}`: expected a string, found {}", name, value.type_name()));
  }
  return value.get<std::string>();
}

// Absence and error stay apart: null gives a success holding an empty optional, "" a present empty
// text, and 5 an error.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (value == nullptr) return std::optional<std::string>();
  auto text = string_member(*value, name);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> url_member(const json& value, std::string_view name) {
  auto text = string_member(value, name);
  if (!text) return std::unexpected(text.error());
  auto url = parse_url(*text);
  if (!url) return fail(format("invalid value for `{}`: {}", name, url.error().message));
  // The parsed address is written back out, so the manifest keeps the parser's spelling and not
  // the feed's.
  return url->to_string();
}

Result<ReleaseDownload> read_platform(const json& entry, const std::string& key) {
  if (!entry.is_object()) {
    return fail(format("invalid type for platform `{}`: expected an object, found {}", key,
                       entry.type_name()));
  }
  const json* url = member(entry, "url");
  if (url == nullptr) return fail(format("missing field `url` for platform `{}`", key));
  // Both members are looked for before either is read: an entry with a malformed url and no
  // signature reports the signature.
  const json* signature = member(entry, "signature");
  if (signature == nullptr) return fail(format("missing field `signature` for platform `{}`", key));
  ReleaseDownload out;
  auto url_text = url_member(*url, "url");
  if (!url_text) return std::unexpected(url_text.error());
  auto signature_text = string_member(*signature, "signature");
  if (!signature_text) return std::unexpected(signature_text.error());
  out.url = std::move(*url_text);
  out.signature = std::move(*signature_text);
  return out;
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(const json& value) {
  if (!value.is_object()) {
    return fail(
        format("invalid type: expected a release JSON object, found {}", value.type_name()));
  }
  ReleaseManifest m;

  // The name travels with the value, so errors cite the member that was really read. A null
  // "version" falls back to "name", but one of the wrong type is an error.
  std::string_view version_name = "version";
  const json* version = member(value, "version");
  if (version == nullptr) {
    version_name = "name";
    version = member(value, "name");
  }
  if (version == nullptr) return fail("missing field `version`");
  auto version_text = string_member(*version, version_name);
  if (!version_text) return std::unexpected(version_text.error());
  // A view into version_text, trimmed without copying: "v1.5.0" and "vv1.5.0" both become "1.5.0",
  // while a capital V stays for parse_semver to judge.
  std::string_view bare = *version_text;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  auto parsed = parse_semver(bare);
  if (!parsed) {
    return fail(format("invalid value for `{}`: {}", version_name, parsed.error().message));
  }
  m.version = std::move(*parsed);

  auto notes = optional_string(value, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(value, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date) {
    if (auto date = parse_rfc3339(**pub_date); !date) {
      return fail(std::string(kPubDateErrorPrefix) + date.error().message);
    }
    m.pub_date = std::move(*pub_date);
  }

  auto rollout = read_rollout_percent(value);
  if (!rollout) return std::unexpected(rollout.error());
  m.rollout_percent = *rollout;

  if (const json* platforms = member(value, "platforms")) {
    if (!platforms->is_object()) {
      return fail(format("invalid type for `platforms`: expected an object, found {}",
                         platforms->type_name()));
    }
    // Set before the loop so that an empty object still counts as the platforms form, with no
    // entry to find.
    m.platforms.emplace();
    for (const auto& [key, entry] : platforms->items()) {
      auto download = read_platform(entry, key);
      // One bad entry refuses the whole manifest, even when it belongs to a platform other than
      // this program's.
      if (!download) return std::unexpected(download.error());
      m.platforms->emplace(key, std::move(*download));
    }
    return m;
  }

  const json* url = member(value, "url");
  if (url == nullptr) return fail(std::string(kUrlNotSetError));
  const json* signature = member(value, "signature");
  if (signature == nullptr) return fail(std::string(kSignatureNotSetError));
  ReleaseDownload flat;
  auto url_text = url_member(*url, "url");
  if (!url_text) return std::unexpected(url_text.error());
  auto signature_text = string_member(*signature, "signature");
  if (!signature_text) return std::unexpected(signature_text.error());
  flat.url = std::move(*url_text);
  flat.signature = std::move(*signature_text);
  m.flat = std::move(flat);
  return m;
}

// The order of `keys` is the preference: with {"a", "b"} and a map that holds both, a's download
// is returned. A flat manifest answers without looking at the keys. The result is a copy,
// independent of the manifest.
Result<ReleaseDownload> find_download(const ReleaseManifest& manifest,
                                      const std::vector<std::string>& keys) {
  if (!manifest.platforms) {
    if (manifest.flat) return *manifest.flat;
  } else {
    for (const auto& key : keys) {
      if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
        return it->second;
      }
    }
  }
  return fail(
      format("None of the fallback platforms `{}` were found in the response "
             "`platforms` object",
             quoted_list(keys)));
}

}  // namespace zivuzi::update
