/*
 * Builds the tray against a shell that only records, then loads tray pictures from a scratch
 * folder. build_tray hands its spec to create_tray, which keeps it and returns one handle per menu
 * entry; the tests then use those handles and the spec's callbacks and look at what was recorded.
 * The picture tests fill a temporary resources/icons folder with shipped or broken files and
 * compare the loaded pixels with files decoded straight from the source tree. They pin a fallback
 * in two steps: a state's own picture, then the running picture of the same colouring, then the
 * window icon.
 */
#include "tray/build_tray.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "config/app_context.hpp"
#include "tray/menu_model.hpp"
#include "tray/tray_image.hpp"

namespace zivuzi::tray {
namespace {

// A shell that records the tray it is asked for.
class RecordingShell : public shell::AppShell {
 public:
  // The shell and the code under test share each item, so a test can call a handle and see in
  // items which menu entry it belongs to.
  class Item : public shell::MenuItem {
   public:
    Result<void> set_text(std::string text) override {
      texts.push_back(std::move(text));
      return {};
    }
    // Both flag setters write words into one list, so a call to the wrong setter shows up as the
    // wrong word.
    Result<void> set_checked(bool checked) override {
      changes.push_back(checked ? "checked" : "unchecked");
      return {};
    }
    Result<void> set_enabled(bool enabled) override {
      changes.push_back(enabled ? "enabled" : "disabled");
      return {};
    }
    std::vector<std::string> texts;
    std::vector<std::string> changes;
  };

  int run(shell::RunEventHandler) override { return 0; }
  // Runs the task before returning, on the caller's thread. No event loop is needed, and
  // on_main_thread can answer true throughout.
  void post(std::function<void()> task) override { task(); }
  Result<void> invoke(std::function<void()> task) override {
    task();
    return {};
  }
  bool on_main_thread() const override { return true; }
  void request_exit(int) override {}
  // The returned list has the length and order of the menu, with a null handle at each separator,
  // so one index serves for the menu, the handles and items.
  Result<std::vector<std::shared_ptr<shell::MenuItem>>> create_tray(shell::TraySpec spec) override {
    // Refuses before anything is stored, so tray stays empty after a failure.
    if (refuse) return fail("no tray here");
    // From here on the spec is moved from; the loop below has to read the menu out of tray.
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
  Result<void> set_tray_state(shell::TrayState state) override {
    states.push_back(state);
    return {};
  }
  void cleanup_before_exit() override {}

  // Set before build_tray is called, to make create_tray fail.
  bool refuse = false;
  std::vector<shell::TrayState> states;
  // Empty until create_tray has succeeded.
  std::optional<shell::TraySpec> tray;
  // Parallel to tray->menu, null at separators. create_tray appends without clearing, so the
  // indexes fit only while a shell is asked for one tray; each test round makes its own shell.
  std::vector<std::shared_ptr<Item>> items;
  // Holds later changes only; the tooltip the tray starts with is part of the spec.
  std::vector<std::string> tooltips;
};

// Runs the same checks for four sign-in settings. In the two administrator rounds the entry is
// greyed, while its check mark still follows the `on` flag.
TEST(BuildTray, ShowsTheMenuInItsOrderTooltipAndImageAndHandsBackTheChangingEntries) {
  struct Row {
    std::string id, label;
    bool enabled, separator, checkable, checked;
  };
  struct Case {
    const char* what;
    shell::SignInStart sign_in;
    bool sign_in_enabled;
  };
  for (const Case& c :
       {Case{"starts at sign-in", {true, false}, true}, Case{"does not", {false, false}, true},
        Case{"the administrator's choice: on", {true, true}, false},
        Case{"the administrator's choice: off", {false, true}, false}}) {
    SCOPED_TRACE(c.what);
    RecordingShell shell;
    std::vector<std::string> chosen;
    shell::TrayStateImages images;
    // Counts up across all pictures, so each is filled with its own byte: the first state gets 1,
    // 2 and 3, the second 4, 5 and 6. A picture put in the wrong place then fails the pixel
    // comparison below.
    std::uint8_t value = 1;
    for (shell::TrayImages& state : images.by_state) {
      // Four bytes a pixel: 4 x 4 gives 64 bytes for the first two pictures, 2 x 2 gives 16 for
      // the third.
      state = {{std::vector<std::uint8_t>(4 * 4 * 4, value++), 4, 4},
               {std::vector<std::uint8_t>(4 * 4 * 4, value++), 4, 4},
               {std::vector<std::uint8_t>(2 * 2 * 4, value++), 2, 2}};
    }
    int openings = 0;
    // The callbacks refer to chosen and openings, which live for this round only, so they are
    // called further down within the same round.
    auto items = build_tray(
        shell, images, [&](std::string_view id) { chosen.emplace_back(id); }, c.sign_in,
        [&] { ++openings; });
    // Has to stop the test on failure, as items and shell.tray are dereferenced from here on.
    ASSERT_TRUE(items.has_value()) << items.error().message;
    ASSERT_TRUE(shell.tray.has_value());

    // The order of the rows matters beyond this table: status is row 1, restart_server row 7 and
    // start_at_sign_in row 9, and the handle checks below use those numbers as indexes into
    // shell.items.
    const std::vector<Row> expected = {
        {"title", "Kestrova Zivuzi", false, false, false, false},
        {"status", "Starting...", false, false, false, false},
        {"", "", false, true, false, false},
        {"open_zivuzi", "Open Zivuzi", true, false, false, false},
        {"open_dashboard", "Open Dashboard", true, false, false, false},
        {"show_log", "Show Log", true, false, false, false},
        {"", "", false, true, false, false},
        {"restart_server", "Restart Server", true, false, false, false},
        {"check_updates", "Check for Updates", true, false, false, false},
        {"start_at_sign_in", "Start at Sign-in", c.sign_in_enabled, false, true, c.sign_in.on},
        {"", "", false, true, false, false},
        {"quit", "Quit", true, false, false, false},
    };
    // Stops on a different length, so the loop cannot index past the end of a shorter menu.
    ASSERT_EQ(shell.tray->menu.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(shell.tray->menu[i].id, expected[i].id);
      EXPECT_EQ(shell.tray->menu[i].label, expected[i].label);
      EXPECT_EQ(shell.tray->menu[i].enabled, expected[i].enabled);
      EXPECT_EQ(shell.tray->menu[i].separator, expected[i].separator);
      EXPECT_EQ(shell.tray->menu[i].checkable, expected[i].checkable);
      EXPECT_EQ(shell.tray->menu[i].checked, expected[i].checked);
    }
    EXPECT_EQ(shell.tray->tooltip, "Kestrova Zivuzi");
    // The caller's images were passed as an lvalue and are still there to compare with, state by
    // state and colouring by colouring.
    for (const shell::TrayState state : shell::kTrayStates) {
      SCOPED_TRACE(static_cast<int>(state));
      EXPECT_EQ(shell.tray->images[state].on_dark.pixels, images[state].on_dark.pixels);
      EXPECT_EQ(shell.tray->images[state].on_light.pixels, images[state].on_light.pixels);
      EXPECT_EQ(shell.tray->images[state].on_any.pixels, images[state].on_any.pixels);
    }
    // The menu says "Starting...", and so does the picture.
    EXPECT_EQ(shell.tray->state, shell::TrayState::kStarting);

    // The handles are those of their entries.
    ASSERT_TRUE(items->status->set_text("Running"));
    EXPECT_EQ(shell.items[1]->texts, std::vector<std::string>{"Running"});
    ASSERT_TRUE(items->restart_server->set_enabled(false));
    EXPECT_EQ(shell.items[7]->changes, std::vector<std::string>{"disabled"});
    ASSERT_TRUE(items->start_at_sign_in->set_checked(true));
    // Exactly one word in the list also shows that build_tray gave the initial check mark in the
    // spec and did not set it through the handle.
    EXPECT_EQ(shell.items[9]->changes, std::vector<std::string>{"checked"});
    // Plays the shell's part: calls the stored callbacks as if the menu were opened and an entry
    // chosen. The id has to arrive unchanged.
    shell.tray->on_menu_opening();
    EXPECT_EQ(openings, 1);
    shell.tray->on_menu("quit");
    EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  }
}

// The shell's own message has to come through unchanged. The images can be empty here, because the
// recording shell refuses before it looks at the spec.
TEST(BuildTray, ATrayFailureIsReturned) {
  RecordingShell shell;
  shell.refuse = true;
  auto items = build_tray(shell, {}, [](std::string_view) {});
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().message, "no tray here");
}

// Gives each test its own folder, laid out as the loaders expect it below dir_, so that files one
// test breaks or removes do not reach another.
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
    // The form with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  // Replaces a file of that name, so a copied picture can be broken afterwards. Binary mode keeps
  // the line ends in the PNG signature as they are on Windows.
  void write_image(std::string_view file_name, std::string_view bytes) {
    std::ofstream file(dir_ / "resources" / "icons" / file_name, std::ios::binary);
    file << bytes;
  }
  // Throws if the target is already there, so each file is copied once per test and before any
  // write_image to the same name.
  void copy_shipped(std::string_view file_name) {
    std::filesystem::copy_file(kShipped / file_name, dir_ / "resources" / "icons" / file_name);
  }
  // Decodes from the source tree and not from dir_, so the expected pixels do not depend on the
  // loaders under test. A file that cannot be decoded fails the test and gives an empty image, so
  // the caller can go on.
  static shell::RgbaImage shipped(std::string_view file_name) {
    std::ifstream file(kShipped / file_name, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    auto image = shell::decode_png(bytes);
    EXPECT_TRUE(image) << file_name;
    return image ? *image : shell::RgbaImage{};
  }
  // The comparison takes both ends of both ranges, so pixel data of different lengths counts as
  // different and nothing is read past an end.
  bool is_fallback(const shell::RgbaImage& image) const {
    const auto icon = context_->default_window_icon();
    return image.width == 32 && image.height == 32 &&
           std::equal(image.pixels.begin(), image.pixels.end(), icon.pixels.begin(),
                      icon.pixels.end());
  }

  inline static const std::filesystem::path kShipped =
      std::filesystem::path(ZIVUZI_SOURCE_DIR) / "resources" / "icons";
  std::filesystem::path dir_;
  // Supplies the window icon used as the fallback. It is kept for the whole test, as is_fallback
  // asks it again on each call.
  std::unique_ptr<config::AppContext> context_;
};

// The first check runs while the folder is still empty; the loop then tries an empty file, another
// format, and a PNG signature with no valid data after it.
TEST_F(TrayImage, FallsBackToTheDefaultIconWhenTheFileIsMissingOrNotAPng) {
  const auto fallback = context_->default_window_icon();
  EXPECT_TRUE(is_fallback(load_tray_image(dir_, kTrayImageOnDark, fallback)));
  for (std::string_view bytes : {std::string_view(""), std::string_view("GIF89a not a png"),
                                 std::string_view("\x89PNG\r\n\x1a\n truncated")}) {
    // The sizes 0, 16 and 18 differ, so the trace tells which content failed.
    SCOPED_TRACE(bytes.size());
    write_image(kTrayImageOnDark, bytes);
    EXPECT_TRUE(is_fallback(load_tray_image(dir_, kTrayImageOnDark, fallback)));
  }
}

TEST_F(TrayImage, EachFileTakesItsOwnPlaceAndOnlyAMissingOneFallsBack) {
  const auto fallback = context_->default_window_icon();
  for (std::string_view file : {kTrayImageOnDark, kTrayImageOnLight, kTrayImageOnAny}) {
    copy_shipped(file);
  }
  shell::TrayStateImages all = load_tray_images(dir_, fallback);
  // Refers into all, so it serves only for the checks made before all is loaded again.
  const shell::TrayImages& running = all[shell::TrayState::kRunning];
  EXPECT_EQ(running.on_dark.pixels, shipped(kTrayImageOnDark).pixels);
  EXPECT_EQ(running.on_light.pixels, shipped(kTrayImageOnLight).pixels);
  EXPECT_EQ(running.on_any.pixels, shipped(kTrayImageOnAny).pixels);
  // Three different pictures, so a mix-up above could not pass.
  EXPECT_NE(running.on_dark.pixels, running.on_light.pixels);
  EXPECT_NE(running.on_dark.pixels, running.on_any.pixels);
  EXPECT_NE(running.on_light.pixels, running.on_any.pixels);
  // Without the marked pictures, every state shows the running one of its colouring.
  for (const shell::TrayState state : shell::kTrayStates) {
    EXPECT_EQ(all[state].on_dark.pixels, running.on_dark.pixels);
    EXPECT_EQ(all[state].on_any.pixels, running.on_any.pixels);
  }

  // A folder without the light picture and with a broken outlined one: those two places get
  // the window icon, the dark picture stays.
  std::filesystem::remove(dir_ / "resources" / "icons" / kTrayImageOnLight);
  write_image(kTrayImageOnAny, "not a png");
  // Loads from disk again; the earlier result does not follow changes in the folder.
  all = load_tray_images(dir_, fallback);
  EXPECT_EQ(all[shell::TrayState::kRunning].on_dark.pixels, shipped(kTrayImageOnDark).pixels);
  EXPECT_TRUE(is_fallback(all[shell::TrayState::kRunning].on_light));
  EXPECT_TRUE(is_fallback(all[shell::TrayState::kRunning].on_any));
}

// Checks the file names first, then that four states with three colourings load twelve different
// pictures, then what a broken one is replaced with.
TEST_F(TrayImage, EachStateTakesItsOwnMarkedPictures) {
  const auto fallback = context_->default_window_icon();
  struct Named {
    shell::TrayState state;
    const char* dark;
    const char* light;
    const char* any;
  };
  // The state's word goes before the extension: "tray-dark.png" becomes "tray-dark-starting.png"
  // for kStarting. The running state keeps the plain name.
  const Named files[] = {
      {shell::TrayState::kRunning, "tray-dark.png", "tray-light.png", "tray-outlined.png"},
      {shell::TrayState::kStarting, "tray-dark-starting.png", "tray-light-starting.png",
       "tray-outlined-starting.png"},
      {shell::TrayState::kAttention, "tray-dark-attention.png", "tray-light-attention.png",
       "tray-outlined-attention.png"},
      {shell::TrayState::kUpdate, "tray-dark-update.png", "tray-light-update.png",
       "tray-outlined-update.png"},
  };
  for (const Named& f : files) {
    EXPECT_EQ(tray_image_file(kTrayImageOnDark, f.state), f.dark);
    EXPECT_EQ(tray_image_file(kTrayImageOnLight, f.state), f.light);
    EXPECT_EQ(tray_image_file(kTrayImageOnAny, f.state), f.any);
    for (const char* file : {f.dark, f.light, f.any}) copy_shipped(file);
  }
  shell::TrayStateImages all = load_tray_images(dir_, fallback);
  // Pixels of the pictures met so far. Each new one must not be among them: the first is compared
  // with none, the twelfth with eleven.
  std::vector<std::vector<std::uint8_t>> seen;
  for (const Named& f : files) {
    SCOPED_TRACE(f.dark);
    EXPECT_EQ(all[f.state].on_dark.pixels, shipped(f.dark).pixels);
    EXPECT_EQ(all[f.state].on_light.pixels, shipped(f.light).pixels);
    EXPECT_EQ(all[f.state].on_any.pixels, shipped(f.any).pixels);
    for (const auto* image :
         {&all[f.state].on_dark, &all[f.state].on_light, &all[f.state].on_any}) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), image->pixels), 0) << "twelve pictures";
      seen.push_back(image->pixels);
    }
  }
  // A broken marked picture gives way to the running picture of its colouring, not to the window
  // icon: the tray still reads on the panel.
  write_image("tray-outlined-attention.png", "not a png");
  all = load_tray_images(dir_, fallback);
  EXPECT_EQ(all[shell::TrayState::kAttention].on_any.pixels, shipped("tray-outlined.png").pixels);
  // The fallback goes picture by picture: the dark one of the same state is intact and stays.
  EXPECT_EQ(all[shell::TrayState::kAttention].on_dark.pixels,
            shipped("tray-dark-attention.png").pixels);
}

TEST_F(TrayImage, DecodesTheShippedImage) {
  copy_shipped(kTrayImageOnDark);
  const shell::RgbaImage image =
      load_tray_image(dir_, kTrayImageOnDark, context_->default_window_icon());
  // Four bytes a pixel, so a 32 x 32 picture would have 4096. Widening the width first makes the
  // whole product a std::size_t.
  EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
  // An empty image would pass the size check above, as 0 equals 0.
  EXPECT_GT(image.width, 0u);
  // The tray picture is drawn for a dark panel, unlike the window icon.
  EXPECT_FALSE(is_fallback(image));
  // Not every pixel is the same: it is a picture, not a filled block.
  EXPECT_NE(std::adjacent_find(image.pixels.begin(), image.pixels.end(), std::not_equal_to<>()),
            image.pixels.end());
}

}  // namespace
}  // namespace zivuzi::tray
