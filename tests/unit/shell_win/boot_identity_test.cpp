// Telling this boot from another: by the system's count of boots where both sides know it, by
// the time of the boot (a minute either way) where not; a clock correction moves only the latter.

// clang-format off
#include <windows.h>
// clang-format on

#include "shell/win/boot_identity.hpp"

#include <gtest/gtest.h>

#include "shell/process_identity.hpp"

namespace zivuzi::shell::win {
namespace {

TEST(BootIdentity, TheCountDecidesWhereBothKnowItTheTimeWhereNot) {
  const BootReading counted{13'412'345'678, 57};
  const BootReading uncounted{13'412'345'678, std::nullopt};
  EXPECT_EQ(boot_stamp_of(counted), "13412345678/57");
  EXPECT_EQ(boot_stamp_of(uncounted), "13412345678");

  struct Case {
    const char* recorded;
    BootReading now;
    bool same;
  };
  const Case cases[] = {
      {"13412345678/57", counted, true},
      // The clock was corrected by an hour since: the count still knows the boot.
      {"13412349278/57", counted, true},
      {"13412345678/56", counted, false},
      // An earlier version's stamp, or a system without the count: the time, give or take a
      // minute.
      {"13412345678", counted, true},
      {"13412345737", counted, true},
      {"13412345619", counted, true},
      {"13412345738", counted, false},
      {"13412345618", uncounted, false},
      {"13412345678/57", uncounted, true},
      {"13412349278/57", uncounted, false},
      // Not a stamp of ours.
      {"", counted, false},
      {"/57", counted, false},
      {"13412345678/", counted, false},
      {"13412345678/x", counted, false},
      {"-13412345678", uncounted, false},
      {"13412345678 ", uncounted, false},
      {"3f1c7a0e-6b1d-4c55-9a0a-1d2c3b4a5f60", uncounted, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_boot(c.recorded, c.now), c.same) << c.recorded;
  }
}

TEST(BootIdentity, ThisBootsStampNamesThisBoot) {
  const std::string stamp = boot_stamp();
  EXPECT_TRUE(is_this_boot(stamp)) << stamp;
  EXPECT_FALSE(is_this_boot("1")) << stamp;
}

}  // namespace
}  // namespace zivuzi::shell::win
