/*
 * Loads the three tray pictures from disk. Each one falls back to the given icon on its own, so
 * one bad file leaves the other two as they are.
 */
#include "tray/tray_image.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace zivuzi::tray {
namespace {
shell::RgbaImage copy_of(const config::RgbaImageView& view) {
  return shell::RgbaImage{{view.pixels.begin(), view.pixels.end()}, view.width, view.height};
}
}  // namespace

shell::RgbaImage load_tray_image(const std::filesystem::path& resource_dir, std::string_view file,
                                 const config::RgbaImageView& fallback) {
  const std::filesystem::path path = resource_dir / "resources" / "icons" / file;
  std::error_code error;
  // With an error_code, a failed lookup yields false instead of throwing, so it ends in the
  // fallback as well.
  if (!std::filesystem::exists(path, error)) return copy_of(fallback);
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  // Buffer iterators leave the stream's state alone, so this catches a file that could not be
  // opened; an empty or damaged one goes on to decode_png().
  if (!in.good() && !in.eof()) return copy_of(fallback);
  auto image = shell::decode_png(bytes);
  return image ? std::move(*image) : copy_of(fallback);
}

shell::TrayImages load_tray_images(const std::filesystem::path& resource_dir,
                                   const config::RgbaImageView& fallback) {
  return {load_tray_image(resource_dir, kTrayImageOnDark, fallback),
          load_tray_image(resource_dir, kTrayImageOnLight, fallback),
          load_tray_image(resource_dir, kTrayImageOnAny, fallback)};
}

}  // namespace zivuzi::tray
