// The rollout share in the manifest, the installation's place and offset, and the waits a busy
// feed asks for.

#include "update/rollout.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "update/release_manifest.hpp"

namespace zivuzi::update {
namespace {

using std::chrono::seconds;

nlohmann::json manifest_with(const std::string& rollout_member) {
  std::string text =
      R"({"version": "1.5.0", "url": "https://dl.example/p.exe", "signature": "c2ln")";
  if (!rollout_member.empty()) text += ", " + rollout_member;
  return nlohmann::json::parse(text + "}");
}

TEST(RolloutShare, IsReadFromTheManifestAndAnythingButAnIntegerFrom0To100IsRefused) {
  struct Case {
    std::string member;
    std::optional<int> percent;  // nothing: the manifest is refused
  };
  const std::vector<Case> cases = {
      {"", 100},
      {R"("rollout": null)", 100},
      {R"("rollout": {"percent": 0})", 0},
      {R"("rollout": {"percent": 10})", 10},
      {R"("rollout": {"percent": 100})", 100},
      {R"("rollout": {"percent": 10, "note": "first wave"})", 10},
      {R"("rollout": {"percent": 101})", std::nullopt},
      {R"("rollout": {"percent": -1})", std::nullopt},
      {R"("rollout": {"percent": 18446744073709551615})", std::nullopt},
      {R"("rollout": {"percent": 10.5})", std::nullopt},
      {R"("rollout": {"percent": 10.0})", std::nullopt},
      {R"("rollout": {"percent": "10"})", std::nullopt},
      {R"("rollout": {"percent": true})", std::nullopt},
      {R"("rollout": {"percent": null})", std::nullopt},
      {R"("rollout": {})", std::nullopt},
      {R"("rollout": 10)", std::nullopt},
      {R"("rollout": [10])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    auto read = read_release_manifest(manifest_with(c.member));
    if (c.percent) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(read->rollout_percent, *c.percent);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().message.find("rollout"), std::string::npos) << read.error().message;
    }
  }
}

TEST(RolloutPlace, IsStableForAnIdAndAVersionAndDiffersAcrossVersions) {
  const InstallationId id = *parse_installation_id("00112233445566778899aabbccddeeff");
  const double place = rollout_place(id, "1.5.0");
  EXPECT_GE(place, 0.0);
  EXPECT_LT(place, 100.0);
  EXPECT_EQ(rollout_place(id, "1.5.0"), place);
  // The same id read again from its text stands at the same place.
  EXPECT_EQ(rollout_place(*parse_installation_id(id.hex()), "1.5.0"), place);

  // Over versions, one installation's places are unrelated: not the same, not in the same tenth.
  std::set<double> places;
  std::set<int> tenths;
  for (const char* version : {"1.5.0", "1.5.1", "1.6.0", "1.6.0-beta.1", "2.0.0", "1.5.0+b.2"}) {
    const double p = rollout_place(id, version);
    places.insert(p);
    tenths.insert(static_cast<int>(p / 10));
  }
  EXPECT_EQ(places.size(), 6u);
  EXPECT_GE(tenths.size(), 3u);

  // An installation first for one version is not first for the next: among 1000 ids, those in
  // the first 10 % for 1.5.0 are spread like everyone for 1.6.0.
  int first_again = 0;
  int first = 0;
  for (int i = 0; i < 1000; ++i) {
    const InstallationId other = random_installation_id();
    if (rollout_place(other, "1.5.0") < 10) {
      ++first;
      if (rollout_place(other, "1.6.0") < 10) ++first_again;
    }
  }
  ASSERT_GT(first, 50);
  EXPECT_LT(first_again, first / 3);
}

TEST(RolloutPlace, RandomIdsAreOfferedInProportionToTheShare) {
  struct Case {
    int percent;
    int low;  // offered out of 10 000, inclusive bounds
    int high;
  };
  // Binomial spreads: 10 % of 10 000 has a standard deviation of 30, 50 % one of 50; the bounds
  // lie over 3 of them away.
  const std::vector<Case> cases = {
      {10, 900, 1100}, {50, 4800, 5200}, {0, 0, 0}, {100, 10000, 10000}};
  std::vector<InstallationId> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back(random_installation_id());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    int offered = 0;
    for (const InstallationId& id : ids) {
      if (rollout_reaches(rollout_place(id, "1.5.0"), c.percent)) ++offered;
    }
    EXPECT_GE(offered, c.low);
    EXPECT_LE(offered, c.high);
  }
}

TEST(CheckOffset, IsTheIdsOwnWithinAnHourAndSpreadsACrowd) {
  const InstallationId id = *parse_installation_id("00112233445566778899aabbccddeeff");
  EXPECT_EQ(check_offset(id), check_offset(id));
  std::vector<int> quarters(4, 0);
  for (int i = 0; i < 4000; ++i) {
    const seconds offset = check_offset(random_installation_id());
    ASSERT_GE(offset, seconds(0));
    ASSERT_LT(offset, kCheckSpread);
    ++quarters[static_cast<std::size_t>(offset.count() / 900)];
  }
  // 1000 expected in each quarter of the hour (standard deviation about 27).
  for (int count : quarters) {
    EXPECT_GT(count, 850);
    EXPECT_LT(count, 1150);
  }
}

TEST(RetryAfter, ReadsSecondsAndHttpDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT is 784111777.
  const auto now = std::chrono::system_clock::time_point(seconds(784111777 - 90));
  struct Case {
    std::string value;
    std::optional<long long> seconds_ahead;
  };
  const std::vector<Case> cases = {
      {"60", 60},
      {" 5 ", 5},
      {"0", 0},
      {"999999", 999999},
      {"99999999999999999999", 999999999},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 90},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 90},
      {"Sun Nov  6 08:49:37 1994", 90},
      {"Sun, 06 Nov 1994 08:47:00 GMT", 0},  // past
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"-60", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_retry_after(c.value, now);
    ASSERT_EQ(parsed.has_value(), c.seconds_ahead.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->count(), *c.seconds_ahead);
    }
  }
}

TEST(RetryAfter, WaitsAreBoundedAndToldInWords) {
  struct Case {
    long long asked;
    long long kept;
    std::string asked_text;
  };
  const std::vector<Case> cases = {
      {60, 60, "1 minute"},    {5, 60, "5 seconds"},
      {0, 60, "0 seconds"},    {999999, 86400, "11 days 13 hours 47 minutes"},
      {86400, 86400, "1 day"}, {7500, 7500, "2 hours 5 minutes"},
      {3601, 3601, "1 hour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(bounded_feed_wait(seconds(c.asked)), seconds(c.kept));
    EXPECT_EQ(wait_text(seconds(c.asked)), c.asked_text);
  }
}

}  // namespace
}  // namespace zivuzi::update
