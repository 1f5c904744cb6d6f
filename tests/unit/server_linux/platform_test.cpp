#include "shell/platform.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <map>
#include <string>

namespace zivuzi::shell {
namespace {

// The platform that the log, --version and the update feed read is the machine's, as the kernel
// names it (under qemu-user, the emulated machine's): a package built for one architecture must
// never ask the feed for another's.
TEST(Platform, NamesTheMachineItRunsOn) {
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  // The kernel's names of the machines a build of each architecture runs on. A 32-bit ARM
  // program on a 64-bit ARM kernel sees armv8l.
  const std::map<std::string, std::string> arch_of_machine = {
      {"x86_64", "x86_64"}, {"aarch64", "aarch64"}, {"armv7l", "armv7"}, {"armv8l", "armv7"}};
  const auto found = arch_of_machine.find(machine.machine);
  ASSERT_NE(found, arch_of_machine.end()) << "a machine without a release: " << machine.machine;
  EXPECT_EQ(build_arch(), found->second);
  EXPECT_EQ(build_os_name(), "linux");
}

}  // namespace
}  // namespace zivuzi::shell
