/*
 * A file that is missing or does not decode becomes an empty optional in one helper, and the
 * callers choose the substitute. The running pictures are loaded first, because the other states'
 * pictures fall back on them. Nothing is logged or returned about a substitution.
 */
#include "tray/tray_image.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace zivuzi::tray {
namespace {
shell::RgbaImage copy_of(const config::RgbaImageView& view) {
  return shell::RgbaImage{{view.pixels.begin(), view.pixels.end()}, view.width, view.height};
}

std::optional<shell::RgbaImage> read_tray_image(const std::filesystem::path& resource_dir,
                                                std::string_view file) {
  const std::filesystem::path path = resource_dir / "resources" / "icons" / file;
  std::error_code error;
  // This form of exists() reports through `error` instead of throwing; a path that cannot be
  // examined gives false and counts as missing.
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  // A file that did not open has its failbit set without eofbit and ends here; an empty file goes
  // on to the decoder.
  if (!in.good() && !in.eof()) return std::nullopt;
  auto image = shell::decode_png(bytes);
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace

shell::RgbaImage load_tray_image(const std::filesystem::path& resource_dir, std::string_view file,
                                 const config::RgbaImageView& fallback) {
  auto image = read_tray_image(resource_dir, file);
  return image ? std::move(*image) : copy_of(fallback);
}

std::string tray_image_file(std::string_view file, shell::TrayState state) {
  const std::string_view suffix = shell::tray_state_suffix(state);
  if (suffix.empty()) return std::string(file);
  // In "tray-dark.png" the dot is at 9, which splits it into "tray-dark" and ".png". Without a
  // dot, npos makes the stem the whole name, and the extension must be chosen separately because
  // substr(npos) would throw.
  const std::size_t dot = file.rfind('.');
  const std::string_view stem = file.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view{} : file.substr(dot);
  return std::string(stem) + "-" + std::string(suffix) + std::string(extension);
}

shell::TrayStateImages load_tray_images(const std::filesystem::path& resource_dir,
                                        const config::RgbaImageView& fallback) {
  shell::TrayStateImages images;
  shell::TrayImages& running = images[shell::TrayState::kRunning];
  running = {load_tray_image(resource_dir, kTrayImageOnDark, fallback),
             load_tray_image(resource_dir, kTrayImageOnLight, fallback),
             load_tray_image(resource_dir, kTrayImageOnAny, fallback)};
  for (const shell::TrayState state : shell::kTrayStates) {
    if (state == shell::TrayState::kRunning) continue;
    // `plain` is already loaded and may itself be the window icon, so with both files missing the
    // state gets `fallback` too.
    auto marked = [&](std::string_view file, const shell::RgbaImage& plain) {
      auto image = read_tray_image(resource_dir, tray_image_file(file, state));
      return image ? std::move(*image) : plain;
    };
    images[state] = {marked(kTrayImageOnDark, running.on_dark),
                     marked(kTrayImageOnLight, running.on_light),
                     marked(kTrayImageOnAny, running.on_any)};
  }
  return images;
}

}  // namespace zivuzi::tray
