// <windows.h> first: the other system headers rely on its declarations.
// clang-format off
#include <windows.h>
// clang-format on
#include "shell/win/environment_block.hpp"

#include <algorithm>
#include <string_view>

namespace zivuzi::shell::win {
namespace {

// The name of an entry. The "=C:=C:\dir" entries have a name that begins with "=".
std::wstring_view name_of(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Windows compares variable names by their upper-case form, independent of the locale.
int compare_names(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

}  // namespace

std::vector<std::wstring> current_environment() {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entries.emplace_back(text);
    entry += text.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::wstring environment_block(
    const std::vector<std::wstring>& base,
    const std::vector<std::pair<std::wstring, std::wstring>>& additions) {
  std::vector<std::wstring> entries = base;
  for (const auto& [name, value] : additions) {
    std::erase_if(entries, [&name](const std::wstring& entry) {
      return !entry.empty() && entry.front() != L'=' && compare_names(name_of(entry), name) == 0;
    });
    entries.push_back(name + L"=" + value);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return compare_names(name_of(a), name_of(b)) < 0;
                   });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace zivuzi::shell::win
