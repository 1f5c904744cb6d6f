// The icon files, the tray image and the compiled-in default window icon come from one drawing;
// these tests hold them to the sizes and order the packaging and the tray rely on.
#include <gtest/gtest.h>
#include <png.h>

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

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Decoded {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded decode(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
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
        Case{"icons/128x128@2x.png", 256}, Case{"resources/icons/tray-dark.png", 32}}) {
    Decoded d = decode(read_file(kSource / file));
    EXPECT_EQ(d.width, size) << file;
    EXPECT_EQ(d.height, size) << file;
  }
}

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
    EXPECT_EQ(ico[dir] == 0 ? 256u : ico[dir], expected) << "entry " << i;
    EXPECT_EQ(le16(ico, dir + 6), 32) << "bits per pixel of entry " << i;
    std::uint32_t length = le32(ico, dir + 8), offset = le32(ico, dir + 12);
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    std::vector<std::uint8_t> entry(ico.begin() + offset, ico.begin() + offset + length);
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
  EXPECT_EQ(be32(4), icns.size());
  std::size_t at = 8, entries = 0;
  while (at + 8 <= icns.size()) {
    std::uint32_t length = be32(at + 4);
    ASSERT_GE(length, 8u);
    EXPECT_EQ(decode({icns.begin() + at + 8, icns.begin() + at + length}).width > 0, true);
    at += length;
    ++entries;
  }
  EXPECT_EQ(at, icns.size());
  EXPECT_GE(entries, 1u);
}

}  // namespace
