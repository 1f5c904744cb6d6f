#pragma once
// The environment block handed to CreateProcessW for a child: our own environment with variables
// added on top.

#include <string>
#include <utility>
#include <vector>

namespace zivuzi::shell::win {

// The entries ("NAME=value") of this process's environment, in the system's order.
std::vector<std::wstring> current_environment();

// `base` with each of `additions` set in order. A variable replaces every entry whose name is
// the same without regard to case, as Windows compares names. Entries whose name begins with "="
// (the per-drive working directories) are kept as they are. The result is sorted by name without
// regard to case, as CreateProcessW expects, and ends with the block's double NUL.
std::wstring environment_block(const std::vector<std::wstring>& base,
                               const std::vector<std::pair<std::wstring, std::wstring>>& additions);

}  // namespace zivuzi::shell::win
