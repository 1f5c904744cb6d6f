/*
 * Checks how the path helpers choose directories from the environment, find the running binary and
 * turn paths into text. Variables are changed through ScopedEnv, so the previous values are back
 * before the next case or test starts.
 */
#include "shell/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "scoped_env.hpp"

namespace zivuzi::shell {
namespace {

using zivuzi::testing::ScopedEnv;

TEST(Paths, UserDataRootFollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> expected;
  };
  // XDG_DATA_HOME counts only when it is absolute: unset, empty and "relative/data" all fall
  // through to HOME plus .local/share. With HOME unset or empty as well, the result is nullopt.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},       {nullptr, "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"}, {"relative/data", "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, std::nullopt},        {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(user_data_root(), c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST(Paths, ExecutablePathIsThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "server_linux_tests");
}

TEST(Paths, PathToTextReplacesInvalidBytes) {
  EXPECT_EQ(path_to_text("/data/\xC3\xA9t\xC3\xA9/zivuzi.log"),
            "/data/\xC3\xA9t\xC3\xA9/zivuzi.log");
  // A lone E9 byte is not valid UTF-8, so it becomes EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(path_to_text("/data/caf\xE9/zivuzi.log"), "/data/caf\xEF\xBF\xBD/zivuzi.log");
}

TEST(Paths, TempDirFollowsTmpdir) {
  ScopedEnv tmp("TMPDIR", "/var/tmp");
  EXPECT_EQ(temp_dir(), "/var/tmp");
}

}  // namespace
}  // namespace zivuzi::shell
