#pragma once
// The Linux single-instance claim with its patience made explicit, for tests.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/single_instance.hpp"

namespace zivuzi::shell {

// How long a later launch keeps trying when the lock is held but nobody listens yet. The holder
// binds its socket right after taking the lock, so that state lasts a moment of its start;
// launches made at the same moment would otherwise each run as an instance of their own.
struct ClaimPatience {
  int attempts = 100;           // hand-over attempts in all, at least 1
  std::function<void()> pause;  // between two attempts
};

// The default: 100 attempts 20 ms apart, about two seconds.
ClaimPatience default_claim_patience();

// claim_single_instance() with the given patience. Between attempts the lock is tried again, so
// a holder that ended meanwhile leaves the claim to us.
Result<InstanceClaim> claim_single_instance(AppShell& shell, std::string_view identifier,
                                            std::span<const std::string> args,
                                            SecondLaunchHandler on_second_launch,
                                            const ClaimPatience& patience);

}  // namespace zivuzi::shell
