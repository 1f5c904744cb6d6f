#include "shell/update_policy.hpp"

namespace zivuzi::shell {

// The Linux program has no machine policy for its updates.
bool updates_managed_by_administrator() { return false; }

}  // namespace zivuzi::shell
