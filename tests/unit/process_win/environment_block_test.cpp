// clang-format off
#include <windows.h>
// clang-format on

#include "shell/win/environment_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zivuzi::shell::win {
namespace {

// The entries of a block, in order.
std::vector<std::wstring> entries_of(const std::wstring& block) {
  std::vector<std::wstring> entries;
  std::size_t start = 0;
  // The walk ends at the first empty entry, the NUL that closes the block: for "A=x\0b=1\0\0"
  // start goes 0, 4, 8 and stops there. A block of two NULs gives no entries.
  while (start < block.size() && block[start] != L'\0') {
    const std::size_t end = block.find(L'\0', start);
    entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

TEST(EnvironmentBlock, AddsReplacesAndSorts) {
  using Additions = std::vector<std::pair<std::wstring, std::wstring>>;
  // The expected lists fix the order too. In the first case a plain code-unit sort would put b=1
  // after Z=2, since small letters follow capitals there; ignoring case puts it between A and
  // MODE.
  const struct {
    const char* what;
    std::vector<std::wstring> base;
    Additions additions;
    std::vector<std::wstring> expected;
  } cases[] = {
      {"added to the others, sorted without regard to case",
       {L"b=1", L"Z=2"},
       {{L"MODE", L"web"}, {L"A", L"x"}},
       {L"A=x", L"b=1", L"MODE=web", L"Z=2"}},
      {"a same-named variable is replaced whatever its case",
       {L"Port=1", L"PATH=C:\\w", L"port=2"},
       {{L"PORT", L"9876"}},
       {L"PATH=C:\\w", L"PORT=9876"}},
      {"a name is not a prefix of a longer one",
       {L"PORTS=7", L"MOD=1"},
       {{L"PORT", L"9876"}, {L"MODE", L"web"}},
       {L"MOD=1", L"MODE=web", L"PORT=9876", L"PORTS=7"}},
      {"set in order: the last of two wins",
       {},
       {{L"X", L"first"}, {L"x", L"second"}},
       {L"x=second"}},
      {"per-drive directories stay first and untouched",
       {L"=C:=C:\\dir", L"C=1"},
       {{L"C", L"2"}},
       {L"=C:=C:\\dir", L"C=2"}},
      {"values keep '=' and non-ASCII text",
       {L"A=b=c", L"\u00c9T\u00c9=\u00e9t\u00e9"},
       {},
       {L"A=b=c", L"\u00c9T\u00c9=\u00e9t\u00e9"}},
  };
  for (const auto& c : cases) {
    const std::wstring block = environment_block(c.base, c.additions);
    // Asserted first because size() - 2 below would wrap around on a shorter block and make substr
    // throw.
    ASSERT_GE(block.size(), 2u) << c.what;
    // One NUL ends the last entry, the other ends the block.
    EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0')) << c.what;
    EXPECT_EQ(entries_of(block), c.expected) << c.what;
  }
}

TEST(EnvironmentBlock, EmptyEnvironmentIsTwoNuls) {
  EXPECT_EQ(environment_block({}, {}), std::wstring(2, L'\0'));
}

TEST(EnvironmentBlock, CurrentEnvironmentHoldsWhatWeSet) {
  SetEnvironmentVariableW(L"ZIVUZI_BLOCK_TEST", L"here");
  // The entries are copied while the variable is set; it is removed before the check so that later
  // tests do not see it.
  const auto entries = current_environment();
  SetEnvironmentVariableW(L"ZIVUZI_BLOCK_TEST", nullptr);
  EXPECT_NE(std::find(entries.begin(), entries.end(), L"ZIVUZI_BLOCK_TEST=here"), entries.end());
}

}  // namespace
}  // namespace zivuzi::shell::win
