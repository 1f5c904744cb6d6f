/*
 * Unpacks a zip archive held in memory into a folder. The whole archive is listed and judged
 * before the first write, so a refused name in the last entry still leaves the disk untouched.
 * Each name is split into components, and the target path is built from those, never from the raw
 * name. Listing and extracting share the same helpers and so apply the same rules. The caller's
 * bytes must stay alive while the archive is open, because libzip reads them in place.
 */
#include "update/zip_extract.hpp"

#include <zip.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "common/format.hpp"

namespace zivuzi::update {
namespace {

// Unix file-type bits in the upper half of an entry's external attributes.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;
constexpr std::size_t kCopyPiece = 64 * 1024;

// Discarding closes the archive without writing anything back and releases its source too, so
// there is no result to handle in a destructor.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

std::unexpected<Error> unsafe(std::string_view name) {
  return fail(format(kUnsafeEntryText, name));
}

Result<Archive> open_archive(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer: it is borrowed from the caller.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(message);
  }
  // On success the archive takes over `source`; on failure it remains ours, hence the
  // zip_source_free below. ZIP_CHECKCONS adds consistency checks on opening.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return fail(message);
  }
  zip_error_fini(&error);
  return Archive(archive);
}

std::string archive_message(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

Result<std::vector<ZipEntry>> list_entries(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) return fail(archive_message(archive));
    const std::string_view name(raw_name);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
      return fail(archive_message(archive));
    }
    // The upper 16 bits hold the Unix mode: 0120777 masked with 0170000 gives 0120000, a link,
    // while 0100644 gives 0100000, a regular file.
    if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixSymlink) {
      return unsafe(name);
    }
    auto parts = safe_entry_parts(name);
    if (!parts) return unsafe(name);
    // Read from the raw name, since splitting it drops the trailing separator.
    const bool directory = name.ends_with('/') || name.ends_with('\\');
    // "./" has no components but names the folder itself, so it passes; "." has none either and
    // would be a file without a name.
    if (parts->empty() && !directory) return unsafe(name);
    entries.push_back(ZipEntry{index, *std::move(parts), directory});
  }
  return entries;
}

// Going through char8_t makes the path read the text as UTF-8; plain char would be taken in the
// system's narrow encoding on Windows.
std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::unexpected<Error> os_error(const std::error_code& error) { return fail(error.message()); }

Result<void> write_entry(zip_t* archive, const ZipEntry& entry,
                         const std::filesystem::path& target) {
  EntryFile file(zip_fopen_index(archive, entry.index, 0));
  if (!file) return fail(archive_message(archive));
  // A stream may fail without setting errno, so it is cleared first and EIO stands in when it is
  // still 0.
  errno = 0;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return os_error(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  std::vector<char> buffer(kCopyPiece);
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) return fail(zip_error_strerror(zip_file_get_error(file.get())));
    if (got == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(got));
    if (!out) return os_error(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  // Closing flushes what is still buffered, so a full disk may show only here; the destructor
  // would hide that failure.
  out.close();
  if (!out) return os_error(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> safe_entry_parts(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "a/./b/" the components are "a", ".", "b" and a final empty one found with `start` equal
  // to the size; the result is {"a", "b"}.
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

Result<std::vector<ZipEntry>> read_zip_entries(std::span<const std::uint8_t> bytes) {
  auto archive = open_archive(bytes);
  if (!archive) return std::unexpected(archive.error());
  return list_entries(archive->get());
}

Result<void> extract_zip(std::span<const std::uint8_t> bytes,
                         const std::filesystem::path& directory) {
  auto archive = open_archive(bytes);
  if (!archive) return std::unexpected(archive.error());
  auto entries = list_entries(archive->get());
  if (!entries) return std::unexpected(entries.error());

  for (const auto& entry : *entries) {
    std::filesystem::path target = directory;
    // Appending a rooted or drive path would replace `target` instead of extending it; the checks
    // on names have ruled both out.
    for (const auto& part : entry.parts) target /= utf8_path(part);
    std::error_code error;
    // An archive need not list a file's parent folders, so they are made here; ones that already
    // exist are no error.
    const auto folder = entry.directory ? target : target.parent_path();
    std::filesystem::create_directories(folder, error);
    if (error) return os_error(error);
    if (entry.directory) continue;
    // The first failure ends the extraction, and files written before it stay in `directory`.
    if (auto written = write_entry(archive->get(), entry, target); !written) return written;
  }
  return {};
}

}  // namespace zivuzi::update
