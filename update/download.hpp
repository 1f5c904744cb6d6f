#pragma once
// Fetching an update package into memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/http_client.hpp"

namespace zivuzi::update {

class PackageHasher;

// The largest package held in memory: 1 GiB. Installers of this program are a few MiB; the bound
// only keeps a broken or hostile server from exhausting memory.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

// The download's status error. It carries its own backquotes, so the update cycle writes every
// install error the same way and the log line reads
//   Failed to install update: `Download request failed with status: 404 Not Found`
inline constexpr std::string_view kDownloadStatusText =
    "`Download request failed with status: {} {}`";
// What a package over the bound is called in the refusal (see body_limit.hpp): "The update
// package is 5000 bytes, larger than the 4096 bytes this program accepts".
inline constexpr std::string_view kPackageSubject = "update package";
inline constexpr std::string_view kDownloadAccept = "application/octet-stream";

// Called for each received piece with its size and the total size when known.
using ChunkCallback =
    std::function<void(std::size_t piece_size, std::optional<std::uint64_t> total_size)>;
// Called once when the whole body has been received.
using DoneCallback = std::function<void()>;

// GETs `url` with a new client made by `make_client` from `options` (Accept:
// application/octet-stream, redirects followed) and returns the body. Fails with the client's
// message when the request or the body fails, with the status text above for a status outside
// 200..299, and with a size text when the body (or its announced length) passes `max_bytes`.
// The body goes into one buffer, reserved up front when the length is announced. With a
// `hasher`, the buffer is filled through it, so it has hashed the body by the time it arrived
// (its finish() gives the digest; on failure the caller just drops it).
Result<std::vector<std::uint8_t>> download_package(
    const shell::HttpClientFactory& make_client, const shell::HttpClientOptions& options,
    const std::string& url, const ChunkCallback& on_chunk, const DoneCallback& on_done,
    std::size_t max_bytes = kMaxPackageBytes, PackageHasher* hasher = nullptr);

}  // namespace zivuzi::update
