#pragma once
// Unpacking a zip package into the installation's temporary directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kUnsafeEntryText =
    "The update archive holds an entry that would be written outside its folder: {}";

// One entry of an archive, checked to stay inside the folder it is unpacked into.
struct ZipEntry {
  std::uint64_t index = 0;
  std::vector<std::string> parts;  // path components, none empty, "." or ".."
  bool directory = false;
};

// Whether an entry name stays inside the folder: not absolute ("/" or "\" first), no drive or
// stream name (any ":"), no ".." component. "/" and "\" both separate components; empty and "."
// components are dropped. Gives the remaining components, or nothing for an unsafe name.
std::optional<std::vector<std::string>> safe_entry_parts(std::string_view name);

// Opens the archive in `bytes` and lists its entries. Fails with the archive reader's message
// for an unreadable archive, and with the unsafe-entry text for a name that would land outside
// the folder or for a symbolic link entry.
Result<std::vector<ZipEntry>> read_zip_entries(std::span<const std::uint8_t> bytes);

// Writes every entry of the archive below `directory`, after checking all of them as
// read_zip_entries does; nothing is written when a check fails.
Result<void> extract_zip(std::span<const std::uint8_t> bytes,
                         const std::filesystem::path& directory);

}  // namespace zivuzi::update
