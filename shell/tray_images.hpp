#pragma once
// The tray picture in its three colourings, and which of them a Windows taskbar gets.

#include <cstdint>
#include <optional>

#include "shell/png_decoder.hpp"

namespace zivuzi::shell {

// Each 8-bit straight-alpha RGBA; an empty image shows the icon without one.
struct TrayImages {
  RgbaImage on_dark;   // light strokes, for a dark taskbar or panel (Windows' default)
  RgbaImage on_light;  // dark strokes, for a light taskbar (Windows' light theme)
  RgbaImage on_any;    // readable on either, where the background is not known (Linux panels)
};

// The Windows taskbar's colouring.
enum class TaskbarTheme { kDark, kLight };

// The taskbar's theme from the user's SystemUsesLightTheme setting (absent when the value is
// missing or not a number): 1 means light; anything else keeps the dark default.
TaskbarTheme taskbar_theme(std::optional<std::uint32_t> system_uses_light_theme);

// The picture for a taskbar of `theme`.
const RgbaImage& image_for(const TrayImages& images, TaskbarTheme theme);

}  // namespace zivuzi::shell
