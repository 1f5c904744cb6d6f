/*
 * Keeps a random 16-byte id as one line of hexadecimal text in the data folder. Loading reads and
 * parses that file; if it is missing or does not parse, a new id is drawn and written to a side
 * file that is then renamed into place. Each return from loading carries an id, and a failure to
 * look for, open or write the file is reported beside it.
 */
#include "update/installation_id.hpp"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/format.hpp"
#include "update/sodium_init.hpp"

namespace zivuzi::update {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string error_text(const std::error_code& error) { return error.message(); }

// Writes `id` to `path` through a file beside it that is renamed over it last.
Result<void> write_id(const std::filesystem::path& path, const InstallationId& id) {
  std::filesystem::path aside = path;
  // The suffix comes from a fresh draw, not from `id`, so two processes writing at once are very
  // unlikely to share a side file.
  aside += ".new-" + random_installation_id().hex().substr(0, 8);
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    if (!out) return fail(format("cannot create {}", aside.string()));
#ifndef _WIN32
    // Before anything is in it: the owner's alone, like the log beside it.
    std::error_code error;
    // A failure here is ignored: the id is still written, with whatever rights the file has.
    std::filesystem::permissions(
        aside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, error);
#endif
    out << id.hex() << '\n';
    // Pushes the buffered text out now, so that a full disk shows in the stream's state before the
    // rename.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(aside, ignored);
      return fail(format("cannot write {}", aside.string()));
    }
  }
  std::error_code error;
  std::filesystem::rename(aside, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(aside, ignored);
    return fail(format("cannot write {}: {}", path.string(), error_text(error)));
  }
  return {};
}

}  // namespace

std::string InstallationId::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

InstallationId random_installation_id() {
  ensure_sodium();
  InstallationId id;
  randombytes_buf(id.bytes.data(), id.bytes.size());
  return id;
}

std::optional<InstallationId> parse_installation_id(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  InstallationId id;
  // The exact length keeps every index below in range.
  if (text.size() != id.bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // High digit first, as hex() writes it: "a7" gives 10 << 4 | 7 = 167.
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

LoadedInstallationId load_installation_id(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kInstallationIdFileName;
  std::error_code error;
  const bool present = std::filesystem::exists(path, error);
  // Returns without writing, so an id that may exist is not replaced.
  if (error) {
    return {random_installation_id(),
            Error{format("cannot look for {}: {}", path.string(), error_text(error))}};
  }
  if (present) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {random_installation_id(), Error{format("cannot read {}", path.string())}};
    // An id is 33 bytes; a file much longer than that is not one.
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short read is normal here; gcount() gives the bytes that arrived.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (auto id = parse_installation_id(text)) return {*id, std::nullopt};
    // Damaged: it is replaced by a new id, as if it had been deleted.
  }
  LoadedInstallationId loaded{random_installation_id(), std::nullopt};
  if (auto written = write_id(path, loaded.id); !written) loaded.not_kept = written.error();
  return loaded;
}

}  // namespace zivuzi::update
