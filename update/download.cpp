/*
 * Fetches a package with one GET and gathers its body in a single byte vector. The two callbacks
 * given to get() share that vector, the announced total, the status flag and the size limit: the
 * first judges the response head and reserves room, the second appends the pieces. What went
 * wrong, if anything, is sorted out after get() returns.
 */
#include "update/download.hpp"

#include <span>
#include <utility>

#include "common/format.hpp"
#include "shell/memory_advice.hpp"
#include "update/body_limit.hpp"
#include "update/package_hasher.hpp"

namespace zivuzi::update {

Result<std::vector<std::uint8_t>> download_package(const shell::HttpClientFactory& make_client,
                                                   const shell::HttpClientOptions& options,
                                                   const std::string& url,
                                                   const ChunkCallback& on_chunk,
                                                   const DoneCallback& on_done,
                                                   std::size_t max_bytes, PackageHasher* hasher) {
  auto client = make_client(options);
  if (!client) return fail("No HTTP client could be made");

  std::vector<std::uint8_t> package;
  std::optional<std::uint64_t> total;
  bool success_status = false;
  BodyLimit limit(kPackageSubject, max_bytes);
  const shell::HttpHeaders headers = {{"Accept", std::string(kDownloadAccept)}};

  const auto on_head = [&](const shell::HttpResponse& response) {
    success_status = response.status >= 200 && response.status <= 299;
    if (!success_status) return false;
    if (!limit.admit_head(response)) return false;
    total = limit.announced();
    if (total) {
      if (hasher) {
        hasher->reserve(package, static_cast<std::size_t>(*total));
      } else {
        package.reserve(static_cast<std::size_t>(*total));
      }
      shell::advise_bulk_fill(package.data(), package.capacity());
    }
    return true;
  };
  const auto on_body = [&](std::string_view piece) {
    // Checked before the append, so a body that is longer than announced, or came without a
    // length, is refused before the buffer grows past the bound.
    if (!limit.admit_piece(package.size(), piece.size())) return false;
    if (on_chunk) on_chunk(piece.size(), total);
    // Same element type on both sides, so the copy is one block move.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    if (hasher) {
      hasher->append(package, bytes);
    } else {
      package.insert(package.end(), bytes.begin(), bytes.end());
    }
    return true;
  };

  auto response = client->get(url, headers, on_head, on_body);
  // The limit's error goes first, as its size text says more than whatever get() returns after a
  // callback refused. The status goes last because it is read from response, which must hold a
  // value by then.
  if (limit.error()) return fail(*limit.error());
  if (!response) return std::unexpected(response.error());
  if (!success_status) {
    return fail(
        format(kDownloadStatusText, response->status, shell::reason_phrase(response->status)));
  }
  if (on_done) on_done();
  return package;
}

}  // namespace zivuzi::update
