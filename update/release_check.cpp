#include "update/release_check.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "update/body_limit.hpp"
#include "update/endpoint.hpp"
#include "update/release_manifest.hpp"
#include "update/rollout.hpp"

namespace zivuzi::update {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

// The JSON reader's message without its "[json.exception.parse_error.101] " tag.
std::string json_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

Result<std::optional<UpdateDescription>> check_for_update(
    const Updater& updater, const shell::HttpClientFactory& make_client,
    std::size_t max_manifest_bytes, std::optional<std::chrono::seconds>* feed_wait) {
  if (feed_wait != nullptr) feed_wait->reset();
  std::optional<Error> last_error;
  std::optional<ReleaseManifest> manifest;
  // The longest wait that a busy endpoint (429 or 503) asked for.
  std::optional<std::chrono::seconds> retry_after;
  nlohmann::json raw;
  const std::string current_version = updater.current_version.to_string();

  for (const Url& endpoint : updater.endpoints) {
    auto url = fill_endpoint(endpoint, current_version, updater.os_name, updater.arch,
                             updater.installer_kind);
    if (!url) return std::unexpected(url.error());

    auto client = make_client(updater.http_options);
    shell::HttpHeaders headers = {{"Accept", "application/json"}};
    headers.insert(headers.end(), updater.request_headers.begin(), updater.request_headers.end());
    std::optional<int> head_status;
    std::string body;
    BodyLimit limit(kManifestSubject, max_manifest_bytes);
    auto response = client->get(
        url->to_string(), headers,
        [&](const shell::HttpResponse& head) {
          head_status = head.status;
          // Only a 2xx answer with content is read; every other one is decided by its status.
          return is_success(head.status) && head.status != 204 && limit.admit_head(head);
        },
        [&](std::string_view piece) {
          if (!limit.admit_piece(body.size(), piece.size())) return false;
          body.append(piece);
          return true;
        });
    // An answer too long to be a manifest ends the check, as a body that cannot be read does.
    if (limit.error()) return fail(*limit.error());
    if (!response) {
      // A body that breaks off after a 2xx head ends the check; a failed request does not.
      if (head_status && is_success(*head_status)) return std::unexpected(response.error());
      last_error = response.error();
      continue;
    }
    if (!is_success(response->status)) {
      if (response->status == 429 || response->status == 503) {
        if (auto value = response->header("Retry-After")) {
          if (auto wait = parse_retry_after(*value, std::chrono::system_clock::now())) {
            retry_after = std::max(retry_after.value_or(*wait), *wait);
          }
        }
      }
      continue;
    }
    if (response->status == 204) return std::optional<UpdateDescription>();

    nlohmann::json value;
    try {
      value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      return fail(format("error decoding response body: {}", json_message(e)), ErrorKind::kNotJson);
    }
    auto read = read_release_manifest(value);
    if (!read) {
      last_error = read.error();
      continue;
    }
    last_error.reset();
    manifest = std::move(*read);
    raw = std::move(value);
    break;
  }

  if (!manifest && feed_wait != nullptr) *feed_wait = retry_after;
  if (last_error) return std::unexpected(*last_error);
  if (!manifest) return fail(std::string(kNoReleaseJsonError));

  const bool newer = manifest->version > updater.current_version;
  // The package is looked up whether or not the version is newer: a manifest without one for
  // this platform is an error either way.
  auto download = find_download(*manifest, updater.platform_keys());
  if (!download) return std::unexpected(download.error());
  if (!newer) return std::optional<UpdateDescription>();

  UpdateDescription d;
  d.version = manifest->version.to_string();
  d.current_version = current_version;
  d.date = manifest->pub_date;
  d.notes = manifest->notes;
  d.rollout_percent = manifest->rollout_percent;
  d.download_url = std::move(download->url);
  d.signature = std::move(download->signature);
  d.raw_json = std::move(raw);
  d.app_name = updater.app_name;
  d.pubkey = updater.pubkey;
  d.install_mode = updater.install_mode;
  d.current_args = updater.current_args;
  d.pre_exit_hook = updater.pre_exit_hook;
  d.http_options = updater.http_options;
  return std::optional<UpdateDescription>(std::move(d));
}

}  // namespace zivuzi::update
