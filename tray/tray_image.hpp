#pragma once
// The picture in the tray: the image file shipped beside the executable, or the default window
// icon when that file is missing or unreadable.

#include <filesystem>
#include <optional>

#include "config/app_context.hpp"
#include "shell/png_decoder.hpp"

namespace zivuzi::tray {

// resources/icons/tray-dark.png below `resource_dir` (relative to the working directory when it
// is empty), decoded; a copy of `fallback` on any failure.
shell::RgbaImage load_tray_image(const std::filesystem::path& resource_dir,
                                 const config::RgbaImageView& fallback);

}  // namespace zivuzi::tray
