/*
 * Runs a table of peer identities through peer_may_command: uid 0 passes with or without a service
 * group, and the others pass when that group is their primary gid or one of their supplementary
 * groups.
 */
#include "shell/linux/peer_rights.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zivuzi::shell {
namespace {

TEST(PeerRights, RootAndTheServiceGroupMayCommandNobodyElse) {
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::optional<gid_t> service_group;
    bool may;
  };
  // A peer in group 990 is refused when no service group is given: there is then nothing to match.
  const Case cases[] = {
      {0, 0, {}, 990, true},
      {0, 0, {}, std::nullopt, true},
      {1000, 1000, {}, 990, false},
      {1000, 1000, {24, 27, 100}, 990, false},
      {1000, 1000, {24, 990, 100}, 990, true},
      {1000, 990, {}, 990, true},
      {990, 990, {}, 990, true},
      {1000, 1000, {990}, std::nullopt, false},
      {65534, 65534, {65534}, 990, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_may_command(c.uid, c.gid, c.groups, c.service_group), c.may)
        << "uid " << c.uid << " gid " << c.gid;
  }
}

}  // namespace
}  // namespace zivuzi::shell
