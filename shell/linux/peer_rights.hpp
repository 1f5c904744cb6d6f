#pragma once
// Who may give the service commands, from what the kernel says about a peer.

#include <sys/types.h>

#include <optional>
#include <span>

namespace zivuzi::shell {

// The system group whose members may give the service commands.
inline constexpr const char* kServiceGroupName = "kestrova-zivuzi";

// Root, and whoever has the service's group `service_group` as its group or among its
// supplementary `groups`. No group (none made on this machine): root alone.
bool peer_may_command(uid_t uid, gid_t gid, std::span<const gid_t> groups,
                      std::optional<gid_t> service_group);

// The service group's id, when this machine has one.
std::optional<gid_t> service_group_id();

}  // namespace zivuzi::shell
