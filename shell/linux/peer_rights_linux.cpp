/*
 * Decides whether a peer may command the service, and looks up the id of the group that grants
 * this.
 */
#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "shell/linux/peer_rights.hpp"

namespace zivuzi::shell {

bool peer_may_command(uid_t uid, gid_t gid, std::span<const gid_t> groups,
                      std::optional<gid_t> service_group) {
  if (uid == 0) return true;
  if (!service_group) return false;
  return gid == *service_group ||
         std::find(groups.begin(), groups.end(), *service_group) != groups.end();
}

std::optional<gid_t> service_group_id() {
  std::vector<char> buffer(4096);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(kServiceGroupName, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles from 4096 bytes up to 1 MiB, and a
    // failure there counts as no group.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

}  // namespace zivuzi::shell
