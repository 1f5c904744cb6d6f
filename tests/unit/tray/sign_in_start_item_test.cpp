/*
 * Drives SignInStartItem against a fake system switch and a fake menu entry that record what they
 * are told. A refresh reads the switch and passes the result to the entry, first the check mark,
 * then whether it is enabled. A toggle asks the switch for the opposite state and then shows what
 * the system really has. Failures reach the log callback, and a refused change reaches the notice
 * callback too.
 */
#include "tray/sign_in_start_item.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zivuzi::tray {
namespace {

using ::testing::ElementsAre;

// The system's switch, as a test sets it; its changes can be refused.
class FakeSwitch final : public shell::SignInStartSwitch {
 public:
  Result<shell::SignInStart> read() override {
    ++reads;
    if (unreadable) return fail("Permission denied");
    return state;
  }
  Result<void> set(bool on) override {
    // The request is recorded before it can be refused, while the state changes only on success,
    // so a later read still gives the old value.
    sets.push_back(on);
    if (refuse) return fail("Read-only file system");
    state.on = on;
    return {};
  }
  shell::SignInStart state;
  bool unreadable = false;
  bool refuse = false;
  int reads = 0;
  std::vector<bool> sets;
};

class FakeItem final : public shell::MenuItem {
 public:
  Result<void> set_text(std::string) override { return {}; }
  Result<void> set_checked(bool checked) override {
    // Both setters write to the same list, which lets the tests check their order as well as their
    // values.
    shown.push_back(checked ? "checked" : "unchecked");
    return {};
  }
  Result<void> set_enabled(bool enabled) override {
    shown.push_back(enabled ? "enabled" : "disabled");
    return {};
  }
  std::vector<std::string> shown;
};

struct Fixture {
  std::shared_ptr<FakeSwitch> system = std::make_shared<FakeSwitch>();
  std::shared_ptr<FakeItem> item = std::make_shared<FakeItem>();
  std::vector<std::string> logged;
  std::vector<std::string> notices;
  // Declared after the members it uses, because members are initialised in this order and the
  // callbacks write into logged and notices.
  SignInStartItem entry{
      system,
      {[this](const std::string& line) { logged.push_back(line); },
       [this](std::string title, std::string text) { notices.push_back(title + ": " + text); }}};
  Fixture() { entry.attach(item); }
};

TEST(SignInStartItem, EachOpeningShowsTheSwitchAsTheSystemHasItNow) {
  Fixture f;
  f.entry.refresh();
  f.system->state.on = true;  // changed in the desktop's own settings
  f.entry.refresh();
  EXPECT_THAT(f.item->shown, ElementsAre("unchecked", "enabled", "checked", "enabled"));
}

TEST(SignInStartItem, ChoosingItTurnsTheSwitchOverAndShowsWhatTheSystemHasThen) {
  Fixture f;
  f.system->state.on = true;
  f.entry.toggle();
  f.entry.toggle();
  // The switch starts on, so the first toggle asks for false and the second for true.
  EXPECT_THAT(f.system->sets, ElementsAre(false, true));
  EXPECT_THAT(f.item->shown, ElementsAre("unchecked", "enabled", "checked", "enabled"));
  EXPECT_TRUE(f.notices.empty());
}

TEST(SignInStartItem, WhereTheAdministratorDecidesItIsShownGreyedAndNeverChanged) {
  Fixture f;
  f.system->state = {true, true};
  f.entry.refresh();
  f.entry.toggle();
  EXPECT_TRUE(f.system->sets.empty());
  // The toggle sets nothing here but still shows the state again, hence the second pair.
  EXPECT_THAT(f.item->shown, ElementsAre("checked", "disabled", "checked", "disabled"));
}

TEST(SignInStartItem, ARefusedChangeIsToldAndTheMarkStaysTrue) {
  Fixture f;
  f.system->refuse = true;
  f.entry.toggle();
  EXPECT_THAT(f.notices, ElementsAre("Start at Sign-in not changed: Start at sign-in could not be "
                                     "turned on: Read-only file system"));
  EXPECT_THAT(f.logged, ElementsAre("[zivuzi-shell] Start at sign-in could not be turned on: "
                                    "Read-only file system"));
  EXPECT_THAT(f.item->shown, ElementsAre("unchecked", "enabled"));
}

TEST(SignInStartItem, ASwitchThatCannotBeReadIsLoggedOnceAndTheLastStateStays) {
  Fixture f;
  f.system->state.on = true;
  EXPECT_TRUE(f.entry.read_now().on);
  f.entry.refresh();
  f.system->unreadable = true;
  f.entry.refresh();
  f.entry.refresh();
  EXPECT_THAT(f.logged, ElementsAre("[zivuzi-shell] Whether the program starts at sign-in cannot "
                                    "be read: Permission denied"));
  // Three refreshes give three pairs: read_now adds none, and the two failed reads repeat the last
  // known state.
  EXPECT_THAT(f.item->shown,
              ElementsAre("checked", "enabled", "checked", "enabled", "checked", "enabled"));
}

}  // namespace
}  // namespace zivuzi::tray
