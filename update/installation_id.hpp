#pragma once
// The installation id: 128 random bits made once per data folder and kept there in
// `installation-id`. It never leaves the machine: nothing sends it anywhere. It only decides,
// here, where this installation stands in a staged rollout and how far its update checks are
// spread from those of other installations. Deleting the file draws a new id at the next start.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zivuzi::update {

inline constexpr std::string_view kInstallationIdFileName = "installation-id";

struct InstallationId {
  std::array<std::uint8_t, 16> bytes{};

  // 32 lower-case hexadecimal digits.
  std::string hex() const;
  friend bool operator==(const InstallationId&, const InstallationId&) = default;
};

// 128 bits from the system's cryptographic random source.
InstallationId random_installation_id();

// The id written as 32 hexadecimal digits (either case), with an optional line end; nothing for
// any other text.
std::optional<InstallationId> parse_installation_id(std::string_view text);

struct LoadedInstallationId {
  InstallationId id;
  // Why the id could not be read or kept: the id is then a fresh one for this run only.
  std::optional<Error> not_kept;
};

// The data folder's id: read from `data_dir`/installation-id, or drawn and written there when the
// file is missing or does not hold an id. The file is written aside and moved into place, so a
// half-written id is never read; it is readable by its owner alone (on Windows it takes the data
// folder's rights, as every file there). An empty `data_dir` means the working directory, as for
// the other files of the program.
LoadedInstallationId load_installation_id(const std::filesystem::path& data_dir);

}  // namespace zivuzi::update
