#include "tray/build_tray.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "config/app_context.hpp"
#include "tray/menu_model.hpp"
#include "tray/tray_image.hpp"

namespace zivuzi::tray {
namespace {

// A shell that records the tray it is asked for.
class RecordingShell : public shell::AppShell {
 public:
  class Item : public shell::MenuItem {
   public:
    Result<void> set_text(std::string text) override {
      texts.push_back(std::move(text));
      return {};
    }
    std::vector<std::string> texts;
  };

  int run(shell::RunEventHandler) override { return 0; }
  void post(std::function<void()> task) override { task(); }
  Result<void> invoke(std::function<void()> task) override {
    task();
    return {};
  }
  bool on_main_thread() const override { return true; }
  void request_exit(int) override {}
  Result<std::vector<std::shared_ptr<shell::MenuItem>>> create_tray(shell::TraySpec spec) override {
    if (refuse) return fail("no tray here");
    tray = std::move(spec);
    std::vector<std::shared_ptr<shell::MenuItem>> handles;
    for (const shell::MenuEntry& entry : tray->menu) {
      auto item = entry.separator ? nullptr : std::make_shared<Item>();
      items.push_back(item);
      handles.push_back(item);
    }
    return handles;
  }
  Result<void> set_tooltip(std::string text) override {
    tooltips.push_back(std::move(text));
    return {};
  }
  void cleanup_before_exit() override {}

  bool refuse = false;
  std::optional<shell::TraySpec> tray;
  std::vector<std::shared_ptr<Item>> items;
  std::vector<std::string> tooltips;
};

TEST(BuildTray, ShowsTheEightEntriesTooltipAndImageAndHandsBackTheStatusEntry) {
  RecordingShell shell;
  std::vector<std::string> chosen;
  shell::RgbaImage image{std::vector<std::uint8_t>(4 * 4 * 4, 7), 4, 4};
  auto status = build_tray(shell, image, [&](std::string_view id) { chosen.emplace_back(id); });
  ASSERT_TRUE(status.has_value()) << status.error().message;
  ASSERT_TRUE(shell.tray.has_value());

  struct Row {
    std::string id, label;
    bool enabled, separator;
  };
  const std::vector<Row> expected = {
      {"title", "Kestrova Zivuzi", false, false},
      {"status", "Starting...", false, false},
      {"", "", false, true},
      {"open_zivuzi", "Open Zivuzi", true, false},
      {"open_dashboard", "Open Dashboard", true, false},
      {"", "", false, true},
      {"check_updates", "Check for Updates", true, false},
      {"quit", "Quit", true, false},
  };
  ASSERT_EQ(shell.tray->menu.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shell.tray->menu[i].id, expected[i].id);
    EXPECT_EQ(shell.tray->menu[i].label, expected[i].label);
    EXPECT_EQ(shell.tray->menu[i].enabled, expected[i].enabled);
    EXPECT_EQ(shell.tray->menu[i].separator, expected[i].separator);
  }
  EXPECT_EQ(shell.tray->tooltip, "Kestrova Zivuzi");
  EXPECT_EQ(shell.tray->image.pixels, image.pixels);

  ASSERT_TRUE((*status)->set_text("Running"));
  EXPECT_EQ(shell.items[1]->texts, std::vector<std::string>{"Running"});
  shell.tray->on_menu("quit");
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

TEST(BuildTray, ATrayFailureIsReturned) {
  RecordingShell shell;
  shell.refuse = true;
  auto status = build_tray(shell, {}, [](std::string_view) {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "no tray here");
}

class TrayImage : public ::testing::Test {
 protected:
  TrayImage() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("zivuzi-image-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir_ / "resources" / "icons");
    context_ = std::make_unique<config::AppContext>(*config::AppContext::create());
  }
  ~TrayImage() override {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  void write_image(std::string_view bytes) {
    std::ofstream file(dir_ / "resources" / "icons" / "tray-dark.png", std::ios::binary);
    file << bytes;
  }
  bool is_fallback(const shell::RgbaImage& image) const {
    const auto icon = context_->default_window_icon();
    return image.width == 32 && image.height == 32 &&
           std::equal(image.pixels.begin(), image.pixels.end(), icon.pixels.begin(),
                      icon.pixels.end());
  }

  std::filesystem::path dir_;
  std::unique_ptr<config::AppContext> context_;
};

TEST_F(TrayImage, FallsBackToTheDefaultIconWhenTheFileIsMissingOrNotAPng) {
  EXPECT_TRUE(is_fallback(load_tray_image(dir_, context_->default_window_icon())));
  for (std::string_view bytes : {std::string_view(""), std::string_view("GIF89a not a png"),
                                 std::string_view("\x89PNG\r\n\x1a\n truncated")}) {
    SCOPED_TRACE(bytes.size());
    write_image(bytes);
    EXPECT_TRUE(is_fallback(load_tray_image(dir_, context_->default_window_icon())));
  }
}

TEST_F(TrayImage, DecodesTheShippedImage) {
  std::filesystem::copy_file(
      std::filesystem::path(ZIVUZI_SOURCE_DIR) / "resources" / "icons" / "tray-dark.png",
      dir_ / "resources" / "icons" / "tray-dark.png");
  const shell::RgbaImage image = load_tray_image(dir_, context_->default_window_icon());
  EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
  EXPECT_GT(image.width, 0u);
  // The tray picture is drawn for a dark panel, unlike the window icon.
  EXPECT_FALSE(is_fallback(image));
  // Not every pixel is the same: it is a picture, not a filled block.
  EXPECT_NE(std::adjacent_find(image.pixels.begin(), image.pixels.end(), std::not_equal_to<>()),
            image.pixels.end());
}

}  // namespace
}  // namespace zivuzi::tray
