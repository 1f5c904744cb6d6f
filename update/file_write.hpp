#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.hpp"

namespace zivuzi::update {

// Creates (or truncates) `path` and writes `bytes` into it, whole. Errors carry the operating
// system's message.
Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace zivuzi::update
