#pragma once
// The tray picture in its three colourings and its four states, and which of them a Windows
// taskbar gets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/png_decoder.hpp"

namespace zivuzi::shell {

// Each 8-bit straight-alpha RGBA; an empty image shows the icon without one.
struct TrayImages {
  RgbaImage on_dark;   // light strokes, for a dark taskbar or panel (Windows' default)
  RgbaImage on_light;  // dark strokes, for a light taskbar (Windows' light theme)
  RgbaImage on_any;    // readable on either, where the background is not known (Linux panels)
};

// What the tray picture tells about the server at a glance: the plain picture while it runs, or
// the picture with a mark of its own outline for each of the other states.
enum class TrayState {
  kRunning,    // the plain picture
  kStarting,   // an hourglass: the first start is under way
  kAttention,  // a warning triangle: the server stopped or failed to start, and is tried again
  kUpdate,     // a download arrow: an update waits for the user's go-ahead
};
inline constexpr std::size_t kTrayStateCount = 4;
inline constexpr std::array<TrayState, kTrayStateCount> kTrayStates = {
    TrayState::kRunning, TrayState::kStarting, TrayState::kAttention, TrayState::kUpdate};

// The mark's part of the picture files' names: tray-dark.png is the running picture for dark
// taskbars, tray-dark-attention.png the same with the attention mark. Empty for kRunning.
std::string_view tray_state_suffix(TrayState state);

// The tray picture of every state, indexed by TrayState.
struct TrayStateImages {
  std::array<TrayImages, kTrayStateCount> by_state;

  TrayImages& operator[](TrayState state) { return by_state[static_cast<std::size_t>(state)]; }
  const TrayImages& operator[](TrayState state) const {
    return by_state[static_cast<std::size_t>(state)];
  }
};

// The Windows taskbar's colouring.
enum class TaskbarTheme { kDark, kLight };

// The taskbar's theme from the user's SystemUsesLightTheme setting (absent when the value is
// missing or not a number): 1 means light; anything else keeps the dark default.
TaskbarTheme taskbar_theme(std::optional<std::uint32_t> system_uses_light_theme);

// The picture for a taskbar of `theme`.
const RgbaImage& image_for(const TrayImages& images, TaskbarTheme theme);
// The picture of `state` for a taskbar of `theme`.
const RgbaImage& image_for(const TrayStateImages& images, TaskbarTheme theme, TrayState state);

}  // namespace zivuzi::shell
