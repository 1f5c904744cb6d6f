// PNG decoding with libpng's simplified reading interface.

#include <png.h>

#include <cstring>
#include <limits>

#include "shell/png_decoder.hpp"

namespace zivuzi::shell {
namespace {
// Far above any tray image; keeps a hostile header from asking for gigabytes.
constexpr std::size_t kMaxPixels = std::size_t{8192} * 8192;
}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return fail(std::string("not a readable PNG image: ") + image.message);
  }
  if (image.width == 0 || image.height == 0 ||
      std::size_t{image.width} * image.height > kMaxPixels) {
    png_image_free(&image);
    return fail("PNG image size out of range");
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = std::string("not a readable PNG image: ") + image.message;
    png_image_free(&image);
    return fail(std::move(message));
  }
  return out;
}

}  // namespace zivuzi::shell
