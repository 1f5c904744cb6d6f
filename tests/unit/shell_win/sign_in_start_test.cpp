// The start at sign-in through the Startup switch of the Task Manager and the Settings app, on the
// real registry of the test's Wine prefix, under a value name of the test's own.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/sign_in_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zivuzi::shell {
namespace {

// Drives the sign-in switch on the real registry and checks how two values of one name work
// together: the Run value says what to start, the StartupApproved value whether it may. Helpers
// read and write the raw bytes without going through the switch, so tests see the stored form as
// well as the answer of read(). The registry outlives a test, so the fixture clears that name from
// both keys under both roots before and after each one. Two runs at once under the same account
// would disturb each other.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// The switch is given the narrow name and the helpers look up the wide one, so both must spell the
// same text.
constexpr const char* kName = "Kestrova Zivuzi Test";
constexpr const wchar_t* kWideName = L"Kestrova Zivuzi Test";

// The first call only asks for the size, the second fetches the data. A missing value gives
// nothing, which tests tell apart from a value without bytes.
std::optional<std::vector<std::uint8_t>> value_of(HKEY root, const wchar_t* key) {
  DWORD size = 0;
  if (RegGetValueW(root, key, kWideName, RRF_RT_ANY, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(size);
  if (RegGetValueW(root, key, kWideName, RRF_RT_ANY, nullptr, bytes.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size asked for beforehand may be larger than what was then copied, so the buffer is cut to
  // the real length.
  bytes.resize(size);
  return bytes;
}

void set_value(HKEY root, const wchar_t* key, DWORD type, const void* data, DWORD size) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  // EXPECT instead of ASSERT, so that a failed write still reaches the close below.
  EXPECT_EQ(RegSetValueExW(opened, kWideName, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(opened);
}

// The size is in bytes and includes the terminating null: a command of 10 characters is stored as
// 22 bytes.
void set_run(HKEY root, const std::wstring& command) {
  set_value(root, kRunKey, REG_SZ, command.c_str(),
            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
}

// Results are ignored because a value that isn't there is the usual case.
void remove_all() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const wchar_t* key : {kRunKey, kApprovedKey}) RegDeleteKeyValueW(root, key, kWideName);
  }
}

class StartupApprovedTest : public ::testing::Test {
 protected:
  StartupApprovedTest() { remove_all(); }
  ~StartupApprovedTest() override { remove_all(); }

  std::unique_ptr<SignInStartSwitch> make(bool machine_wide = false) {
    return make_sign_in_start_switch(
        {L"C:\\Program Files\\Z\\zivuzi.exe", kName, "", "com.kestrova.zivuzi", machine_wide});
  }
};

TEST_F(StartupApprovedTest, OffAndOnAreWrittenAsTheTaskManagerWritesThem) {
  set_run(HKEY_CURRENT_USER, L"\"C:\\Users\\u\\zivuzi.exe\"");
  auto on_off = make();
  auto state = on_off->read();
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_TRUE(state->on) << "a Run value without a switch starts";
  EXPECT_FALSE(state->administrator_decides);

  FILETIME before{};
  GetSystemTimeAsFileTime(&before);
  ASSERT_TRUE(on_off->set(false).has_value());
  auto off = value_of(HKEY_CURRENT_USER, kApprovedKey);
  ASSERT_TRUE(off.has_value());
  ASSERT_EQ(off->size(), 12u);
  EXPECT_EQ((*off)[0], 0x03);
  EXPECT_EQ((std::vector<std::uint8_t>(off->begin() + 1, off->begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0}));
  std::uint64_t when = 0;
  // The time is stored with its lowest byte first, so the loop starts at the last byte, 11, and
  // ends at byte 4. Bytes 1, 2, 3 up to 8 would give 0x0807060504030201.
  for (int i = 7; i >= 0; --i) when = (when << 8) | (*off)[4 + i];
  const std::uint64_t earliest =
      (static_cast<std::uint64_t>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
  EXPECT_GE(when, earliest) << "the time it was turned off";
  // FILETIME counts steps of 100 nanoseconds, ten million to a second, so this allows ten minutes.
  EXPECT_LT(when, earliest + 600ull * 10'000'000ull);
  EXPECT_FALSE(on_off->read()->on);
  EXPECT_TRUE(value_of(HKEY_CURRENT_USER, kRunKey).has_value()) << "the setup's Run value stays";

  ASSERT_TRUE(on_off->set(true).has_value());
  // On keeps the value and writes the enabled form with the time cleared; it doesn't delete it.
  EXPECT_EQ(value_of(HKEY_CURRENT_USER, kApprovedKey),
            (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(on_off->read()->on);
}

TEST_F(StartupApprovedTest, TheSwitchIsReadAsTheSystemsSettingsLeftIt) {
  struct Case {
    const char* what;
    bool run;
    std::vector<std::uint8_t> approved;  // empty: none
    bool on;
  };
  // In these rows the first byte decides, odd for off (3, 7) and even for on (2, 6), and the time
  // behind it has no say. Without a Run value there is nothing to start, so the state is off.
  const Case cases[] = {
      {"no Run value", false, {}, false},
      {"disabled by the Task Manager", true, {3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"disabled, as some versions write it", true, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"enabled", true, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"enabled, as some versions write it", true, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_all();
    if (c.run) set_run(HKEY_CURRENT_USER, L"\"C:\\zivuzi.exe\"");
    if (!c.approved.empty()) {
      set_value(HKEY_CURRENT_USER, kApprovedKey, REG_BINARY, c.approved.data(),
                static_cast<DWORD>(c.approved.size()));
    }
    auto state = make()->read();
    ASSERT_TRUE(state.has_value()) << state.error().message;
    EXPECT_EQ(state->on, c.on);
  }
}

TEST_F(StartupApprovedTest, OnWithoutTheSetupsRunValueWritesOneForThisProgram) {
  ASSERT_TRUE(make()->set(true).has_value());
  const auto run = value_of(HKEY_CURRENT_USER, kRunKey);
  ASSERT_TRUE(run.has_value());
  const std::wstring expected = L"\"C:\\Program Files\\Z\\zivuzi.exe\"";
  // The cast relies on RegGetValueW, which ends string data with a null even if it was stored
  // without one. The path has a space, so the quotes are needed.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(run->data())), expected);
  EXPECT_TRUE(make()->read()->on);
}

TEST_F(StartupApprovedTest, AMachineWideInstallationShowsTheAdministratorsChoiceAndChangesNothing) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "the machine's Run value" : "AUTOSTART=0: none");
    remove_all();
    // Needs the right to write under HKEY_LOCAL_MACHINE.
    if (written) set_run(HKEY_LOCAL_MACHINE, L"\"C:\\Program Files\\Kestrova Zivuzi\\zivuzi.exe\"");
    // What the user's own Run value says does not count for a machine-wide installation.
    set_run(HKEY_CURRENT_USER, L"\"C:\\zivuzi.exe\"");
    auto on_off = make(true);
    auto state = on_off->read();
    ASSERT_TRUE(state.has_value()) << state.error().message;
    EXPECT_EQ(state->on, written);
    EXPECT_TRUE(state->administrator_decides);
    // Asks for the opposite of the current state, so the refusal can't be mistaken for a request
    // that had nothing to change.
    EXPECT_FALSE(on_off->set(!written).has_value());
    EXPECT_FALSE(value_of(HKEY_CURRENT_USER, kApprovedKey).has_value());
    EXPECT_FALSE(value_of(HKEY_LOCAL_MACHINE, kApprovedKey).has_value());
  }
}

}  // namespace
}  // namespace zivuzi::shell
