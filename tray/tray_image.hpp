#pragma once
// The pictures in the tray: the image files shipped beside the executable, or the default window
// icon in place of any that is missing or unreadable.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_context.hpp"
#include "shell/png_decoder.hpp"
#include "shell/tray_images.hpp"

namespace zivuzi::tray {

// The tray image files below resources/icons: for dark panels, for light ones, for either.
inline constexpr std::string_view kTrayImageOnDark = "tray-dark.png";
inline constexpr std::string_view kTrayImageOnLight = "tray-light.png";
inline constexpr std::string_view kTrayImageOnAny = "tray-outlined.png";

// resources/icons/`file` below `resource_dir` (relative to the working directory when it is
// empty), decoded; a copy of `fallback` on any failure.
shell::RgbaImage load_tray_image(const std::filesystem::path& resource_dir, std::string_view file,
                                 const config::RgbaImageView& fallback);

// The file of one colouring's picture for `state`: `file` itself for kRunning, else with the
// state's mark named before the extension (tray-dark.png, tray-dark-attention.png).
std::string tray_image_file(std::string_view file, shell::TrayState state);

// The three tray images of every state, each loaded as load_tray_image() does, except that a
// state's picture that is missing or unreadable is replaced by the running one of its colouring.
shell::TrayStateImages load_tray_images(const std::filesystem::path& resource_dir,
                                        const config::RgbaImageView& fallback);

}  // namespace zivuzi::tray
