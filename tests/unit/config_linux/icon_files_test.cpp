// The icon files, the tray image and the compiled-in default window icon come from one drawing;
// these tests hold them to the sizes and order the packaging and the tray rely on.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/default_window_icon.hpp"

namespace {

const std::filesystem::path kSource = ZIVUZI_SOURCE_DIR;

// A file that cannot be opened gives an empty vector and no error. The callers notice through
// their size checks or because decode() then returns an empty picture.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Zero sizes and no pixels mean that decoding failed; there is no separate error.
struct Decoded {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Uses libpng's simplified interface, which needs the version set before the first call. Beginning
// the read fills in the size from the header; the pixels are converted in the finishing call.
Decoded decode(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  // The size depends on the format, so the format has to be set first. A 32 x 32 RGBA picture
  // needs 4096 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // Returns a fresh object and not `out`, whose buffer already has its full size and would look
  // like a decoded picture. A stride of 0 means rows without padding.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The bytes are promoted to int, and a top byte of 0x80 or more shifted by 24 would not fit one,
  // so it is widened to unsigned first.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(IconFiles, PngFilesHaveTheirNamedSizes) {
  struct Case {
    const char* file;
    unsigned size;
  };
  for (auto [file, size] :
       {Case{"icons/32x32.png", 32}, Case{"icons/128x128.png", 128},
        Case{"icons/128x128@2x.png", 256}, Case{"resources/icons/tray-dark.png", 32},
        Case{"resources/icons/tray-light.png", 32},
        Case{"resources/icons/tray-outlined.png", 32}}) {
    Decoded d = decode(read_file(kSource / file));
    EXPECT_EQ(d.width, size) << file;
    EXPECT_EQ(d.height, size) << file;
  }
  for (const char* colouring : {"dark", "light", "outlined"}) {
    for (const char* state : {"starting", "attention", "update"}) {
      const std::string file =
          std::string("resources/icons/tray-") + colouring + "-" + state + ".png";
      Decoded d = decode(read_file(kSource / file));
      EXPECT_EQ(d.width, 32u) << file;
      EXPECT_EQ(d.height, 32u) << file;
    }
  }
}

// An ICO file starts with six bytes: a zero, the type (1 for icons) and the number of entries, two
// bytes each. Directory records of 16 bytes follow, so the record of entry 2 starts at 6 + 32 =
// 38.
TEST(IconFiles, IcoHoldsSixPngEntriesInOrderAndStartsWithThe32Png) {
  auto ico = read_file(kSource / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);
  ASSERT_EQ(le16(ico, 4), 6);
  const unsigned sizes[] = {32, 16, 24, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    std::size_t dir = 6 + 16 * static_cast<std::size_t>(i);
    unsigned expected = sizes[i];
    // The width has a single byte, which cannot hold 256, so the format writes 0 for it.
    EXPECT_EQ(ico[dir] == 0 ? 256u : ico[dir], expected) << "entry " << i;
    EXPECT_EQ(le16(ico, dir + 6), 32) << "bits per pixel of entry " << i;
    std::uint32_t length = le32(ico, dir + 8), offset = le32(ico, dir + 12);
    // One side is widened to size_t so that the sum cannot wrap in 32 bits and slip past the
    // check. It has to come before the copy below.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    std::vector<std::uint8_t> entry(ico.begin() + offset, ico.begin() + offset + length);
    // An ICO entry may also be a bitmap without a PNG signature; these must be PNG. The length is
    // tested first so that memcmp has bytes to read.
    ASSERT_TRUE(entry.size() > 8 && std::memcmp(entry.data(), "\x89PNG", 4) == 0) << i;
    Decoded d = decode(entry);
    EXPECT_EQ(d.width, expected);
    if (i == 0) {
      EXPECT_EQ(entry, read_file(kSource / "icons/32x32.png"));
    }
  }
}

TEST(IconFiles, DefaultWindowIconEqualsThe32By32IconByteForByte) {
  Decoded d = decode(read_file(kSource / "icons/32x32.png"));
  // std::equal below takes its length from the first range alone, so the sizes must be known to
  // agree before it runs.
  ASSERT_EQ(d.rgba.size(), zivuzi::config::kDefaultWindowIconRgba.size());
  EXPECT_TRUE(
      std::equal(d.rgba.begin(), d.rgba.end(), zivuzi::config::kDefaultWindowIconRgba.begin()));
}

TEST(IconFiles, IcnsIsWellFormed) {
  auto icns = read_file(kSource / "icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(icns[at]) << 24) | (icns[at + 1] << 16) |
           (icns[at + 2] << 8) | icns[at + 3];
  };
  // The big-endian length in the header counts the whole file, header included.
  EXPECT_EQ(be32(4), icns.size());
  std::size_t at = 8, entries = 0;
  while (at + 8 <= icns.size()) {
    std::uint32_t length = be32(at + 4);
    // A chunk's length includes its own eight-byte header. A smaller value would be malformed, and
    // zero would keep the loop on the same chunk for good.
    ASSERT_GE(length, 8u);
    EXPECT_EQ(decode({icns.begin() + at + 8, icns.begin() + at + length}).width > 0, true);
    at += length;
    ++entries;
  }
  // The lengths have to add up exactly; a few stray bytes at the end would leave `at` short of the
  // file size.
  EXPECT_EQ(at, icns.size());
  EXPECT_GE(entries, 1u);
}

// WCAG's relative luminance of an sRGB colour, and the contrast ratio of two of them.
double luminance(const std::uint8_t* rgb) {
  double sum = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int k = 0; k < 3; ++k) {
    const double c = rgb[k] / 255.0;
    sum += weights[k] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return sum;
}
double contrast(const std::uint8_t* a, const std::uint8_t* b) {
  const double la = luminance(a), lb = luminance(b);
  // Taking the larger value on top makes the order of the arguments irrelevant. The result runs
  // from 1 for equal luminance to 1.05 / 0.05 = 21 for white on black.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The share of a picture's opaque pixels that stand out from `background` by at least 3:1, the
// contrast a graphic needs to be made out.
double readable_share(const Decoded& picture, const std::uint8_t* background) {
  std::size_t opaque = 0, readable = 0;
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    // Partly transparent pixels, such as smoothed edges, blend with the panel and have no fixed
    // colour to measure.
    if (picture.rgba[i + 3] != 255) continue;
    ++opaque;
    // On black this needs a luminance of at least 0.1, on white one of at most 0.3.
    if (contrast(&picture.rgba[i], background) >= 3.0) ++readable;
  }
  // A picture without opaque pixels counts as unreadable, which also avoids dividing by zero.
  return opaque == 0 ? 0.0 : static_cast<double>(readable) / static_cast<double>(opaque);
}

TEST(IconFiles, EachTrayPictureStandsOutFromThePanelsItIsMeantFor) {
  const std::uint8_t dark_taskbar[] = {0x20, 0x20, 0x20};  // Windows' dark taskbar
  const std::uint8_t black_panel[] = {0, 0, 0};
  const std::uint8_t light_panel[] = {0xf6, 0xf5, 0xf4};  // a light desktop panel
  const std::uint8_t white[] = {0xff, 0xff, 0xff};        // a light taskbar, a notification
  struct Case {
    const char* file;
    std::vector<const std::uint8_t*> backgrounds;
  };
  const Case cases[] = {
      {"resources/icons/tray-dark.png", {dark_taskbar, black_panel}},
      {"resources/icons/tray-light.png", {light_panel, white}},
      {"resources/icons/tray-outlined.png", {dark_taskbar, black_panel, light_panel, white}},
  };
  for (const Case& c : cases) {
    const Decoded picture = decode(read_file(kSource / c.file));
    ASSERT_FALSE(picture.rgba.empty()) << c.file;
    for (const std::uint8_t* background : c.backgrounds) {
      // A quarter of the drawn pixels: for the outlined picture, its strokes or its border.
      EXPECT_GE(readable_share(picture, background), 0.25)
          << c.file << " on " << int{background[0]} << "," << int{background[1]} << ","
          << int{background[2]};
    }
  }
  // The light-stroked picture alone on a light panel is the fault the other two are there for.
  EXPECT_LT(readable_share(decode(read_file(kSource / "resources/icons/tray-dark.png")), white),
            0.01);
}

// The pictures of a state: its mark drawn into each of the three tray pictures.
constexpr const char* kColourings[] = {"dark", "light", "outlined"};
constexpr const char* kMarks[] = {"starting", "attention", "update"};

Decoded tray_picture(const std::string& colouring, const std::string& mark = {}) {
  const std::string name = "resources/icons/tray-" + colouring + (mark.empty() ? "" : "-" + mark);
  return decode(read_file(kSource / (name + ".png")));
}

// Where a picture is drawn: alpha at least half.
std::vector<bool> mask_of(const Decoded& picture) {
  std::vector<bool> mask;
  for (std::size_t i = 3; i < picture.rgba.size(); i += 4) mask.push_back(picture.rgba[i] >= 128);
  return mask;
}

std::size_t differing(const std::vector<bool>& a, const std::vector<bool>& b) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) count += a[i] != b[i] ? 1 : 0;
  return count;
}

// The mark of a state is what its picture adds to the plain one: its opaque pixels that the
// plain picture does not have in that colour. Whatever colouring it sits in, the mark stands out
// from both taskbar colours and from light and black panels, so that the state reads wherever
// the picture is shown.
TEST(IconFiles, EveryMarkStandsOutFromBothTaskbarColours) {
  const std::uint8_t backgrounds[][3] = {
      {0x20, 0x20, 0x20}, {0, 0, 0}, {0xf6, 0xf5, 0xf4}, {0xff, 0xff, 0xff}};
  for (const char* colouring : kColourings) {
    const Decoded plain = tray_picture(colouring);
    ASSERT_FALSE(plain.rgba.empty()) << colouring;
    for (const char* mark : kMarks) {
      SCOPED_TRACE(std::string(colouring) + "-" + mark);
      const Decoded marked = tray_picture(colouring, mark);
      ASSERT_EQ(marked.rgba.size(), plain.rgba.size());
      Decoded added{marked.width, marked.height, {}};
      for (std::size_t i = 0; i + 3 < marked.rgba.size(); i += 4) {
        if (std::equal(&marked.rgba[i], &marked.rgba[i + 4], &plain.rgba[i])) continue;
        added.rgba.insert(added.rgba.end(), &marked.rgba[i], &marked.rgba[i + 4]);
      }
      // A mark big enough to be made out at the taskbar's 16 pixels: a tenth of the picture.
      ASSERT_GE(added.rgba.size() / 4, 32u * 32u / 10);
      for (const auto& background : backgrounds) {
        EXPECT_GE(readable_share(added, background), 0.9)
            << "on " << int{background[0]} << "," << int{background[1]} << ","
            << int{background[2]};
      }
    }
  }
}

// The marks tell the states apart by their outline, not by their colour alone: their alpha masks
// differ from each other's and from the plain picture's, in every colouring.
TEST(IconFiles, TheMarksDifferInShapeNotOnlyInColour) {
  for (const char* colouring : kColourings) {
    SCOPED_TRACE(colouring);
    std::vector<std::vector<bool>> masks = {mask_of(tray_picture(colouring))};
    for (const char* mark : kMarks) masks.push_back(mask_of(tray_picture(colouring, mark)));
    for (std::size_t a = 0; a < masks.size(); ++a) {
      ASSERT_EQ(masks[a].size(), 32u * 32u) << a;
      for (std::size_t b = a + 1; b < masks.size(); ++b) {
        // At least a twentieth of the picture: a difference seen at a glance, not an edge.
        EXPECT_GE(differing(masks[a], masks[b]), 32u * 32u / 20) << a << " and " << b;
      }
    }
  }
}

}  // namespace
