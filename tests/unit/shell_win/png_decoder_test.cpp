// PNG decoding through WIC: the program icon's 32 x 32 image decodes to exactly the compiled-in
// default window icon (which was made from it), and what is not a PNG is refused.

#include "shell/png_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "config/default_window_icon.hpp"
#include "tests/unit/resources_win/win_path.hpp"

namespace zivuzi::shell {
namespace {

// A file that can't be opened gives an empty vector and no error, so callers check the size before
// they index into the bytes.
std::vector<std::uint8_t> read_file(const std::string& relative) {
  std::ifstream in(test::host_path(std::string(ZIVUZI_SOURCE_DIR) + "/" + relative),
                   std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

// The first image of an .ico file: the 32 x 32 PNG of the program icon.
std::vector<std::uint8_t> first_ico_image(const std::vector<std::uint8_t>& ico) {
  // An .ico file has a 6-byte header followed by 16-byte entries. Bytes 8 and 12 of the first
  // entry, at 14 and 18 in the file, hold the image's length and offset, in little-endian order
  // like the machine's own. The caller must pass at least 22 bytes.
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  std::memcpy(&size, ico.data() + 6 + 8, 4);
  std::memcpy(&offset, ico.data() + 6 + 12, 4);
  return std::vector<std::uint8_t>(ico.begin() + offset, ico.begin() + offset + size);
}

TEST(WicPngDecoder, ProgramIconDecodesToTheDefaultWindowIcon) {
  const auto ico = read_file("icons/icon.ico");
  ASSERT_GT(ico.size(), 22u);
  auto image = decode_png(first_ico_image(ico));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, config::kDefaultWindowIconSize);
  EXPECT_EQ(image->height, config::kDefaultWindowIconSize);
  // Must stop the test on a mismatch: the std::equal below takes its length from the decoded
  // pixels alone and would read past the end of a shorter array.
  ASSERT_EQ(image->pixels.size(), config::kDefaultWindowIconRgba.size());
  EXPECT_TRUE(std::equal(image->pixels.begin(), image->pixels.end(),
                         config::kDefaultWindowIconRgba.begin()));
}

TEST(WicPngDecoder, TrayImageDecodes) {
  auto image = decode_png(read_file("resources/icons/tray-dark.png"));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_GT(image->width, 0u);
  // Four bytes per pixel; the size_t operand comes first so that the whole product is computed in
  // that type.
  EXPECT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 4);
}

TEST(WicPngDecoder, RefusesWhatIsNotAWholePng) {
  const auto png = read_file("resources/icons/tray-dark.png");
  // Keeps the slices below in range: more than 64 bytes allows begin() + 8, and half the file is
  // at least 32 bytes, so "cut short" goes beyond the 8-byte signature.
  ASSERT_GT(png.size(), 64u);
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}},
      {"signature only", std::vector<std::uint8_t>(png.begin(), png.begin() + 8)},
      {"cut short", std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2)},
      {"an icon file", read_file("icons/icon.ico")},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_png(c.bytes)) << c.what;
}

}  // namespace
}  // namespace zivuzi::shell
