#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace zivuzi::shell {

// An owned 8-bit RGBA image, straight alpha, rows top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;
  unsigned width = 0;
  unsigned height = 0;
};

// Decodes a PNG file's bytes into RGBA (libpng on Linux, WIC on Windows).
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace zivuzi::shell
