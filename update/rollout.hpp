#pragma once
// Staged rollout and a feed that asks to be spared.
//
// A release may be offered to a share of the installations first: the feed's answer then carries
// "rollout": {"percent": N}. Each installation has a place in [0, 100) for each version, a hash
// of its installation id and the version, the same at every check and unrelated from one version
// to the next; an automatic check offers the release only when the place is below the share.
// Check for Updates is never held back.
//
// The installation's id also spreads its checks: each installation adds its own offset of up to
// an hour to the daily check and to the retry after a failure. A feed answering 429 or 503 with
// Retry-After sets the next automatic check itself, within a minute and a day.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "update/installation_id.hpp"

namespace zivuzi::update {

// The share of a release without a "rollout" member: every installation.
inline constexpr int kWholeRollout = 100;

inline constexpr std::string_view kHeldBackMessage =
    "v{} is being rolled out to {} % of installations; this one's turn has not come";
inline constexpr std::string_view kFeedAsksToWaitMessage =
    "The update feed is busy and asks to be asked again in {}; the next automatic check is in {}";

// The longest offset added to the daily check and to the retry.
inline constexpr std::chrono::seconds kCheckSpread{3600};
// How far a Retry-After may put the next automatic check: no sooner, no later.
inline constexpr std::chrono::seconds kShortestFeedWait{60};
inline constexpr std::chrono::seconds kLongestFeedWait{86400};

// The manifest's "rollout" member: absent or null gives kWholeRollout; otherwise it must be an
// object whose "percent" is an integer from 0 to 100, or the manifest is refused with a message
// that names the member.
Result<int> read_rollout_percent(const nlohmann::json& manifest);

// The installation's place for `version`, in [0, 100): stable for the pair, and for random ids
// spread evenly, independently from one version to another.
double rollout_place(const InstallationId& id, std::string_view version);

// Whether an automatic check offers a release rolled out to `percent` at `place`.
inline bool rollout_reaches(double place, int percent) { return place < percent; }

// The installation's own offset for the daily check and the retry, in [0, kCheckSpread).
std::chrono::seconds check_offset(const InstallationId& id);

// A Retry-After value: a number of seconds, or an HTTP date (IMF-fixdate, and the obsolete
// RFC 850 and asctime forms) taken against `now` (a date past gives zero). Nothing for anything
// else. Very large numbers are kept at kLongestFeedWait's order rather than overflowing.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The wait a Retry-After asks for, kept between kShortestFeedWait and kLongestFeedWait.
std::chrono::seconds bounded_feed_wait(std::chrono::seconds asked);

// A wait as words, rounded to whole minutes when it is longer than one: "45 seconds",
// "1 minute", "2 hours 5 minutes", "1 day".
std::string wait_text(std::chrono::seconds wait);

}  // namespace zivuzi::update
