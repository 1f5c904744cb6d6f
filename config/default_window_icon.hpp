#pragma once
// The default window icon: 32 x 32 straight-alpha RGBA, rows top to bottom. The pixels are the
// 32 x 32 image of the executable's icon; scripts/make-icons generates both from one drawing.

#include <array>
#include <cstdint>

namespace zivuzi::config {

inline constexpr unsigned kDefaultWindowIconSize = 32;
extern const std::array<std::uint8_t, 32 * 32 * 4> kDefaultWindowIconRgba;

}  // namespace zivuzi::config
