/*
 * Checks over a table of cases how the path of a program beside ours is put together from our own
 * folder, a base name and an extension.
 */
#include "shell/sidecar.hpp"

#include <gtest/gtest.h>

namespace zivuzi::shell {
namespace {

TEST(LocateSidecar, LooksBesideUsOrAboveDepsWithThePlatformsExtension) {
  struct Case {
    std::filesystem::path exe_dir;
    std::string_view base;
    std::string_view extension;
    std::filesystem::path expected;
  };
  // A last folder named exactly deps is dropped, with or without a trailing slash; deps further
  // up, or written Deps, stays. The extension is added unless the name already ends in it, and
  // case counts: hublet.EXE becomes hublet.EXE.exe.
  const Case cases[] = {
      {"/opt/zivuzi", "hublet", "", "/opt/zivuzi/hublet"},
      {"/opt/zivuzi/deps", "hublet", "", "/opt/zivuzi/hublet"},
      {"/opt/zivuzi/deps/", "hublet", "", "/opt/zivuzi/hublet"},
      {"/opt/deps/bin", "hublet", "", "/opt/deps/bin/hublet"},
      {"/opt/zivuzi/Deps", "hublet", "", "/opt/zivuzi/Deps/hublet"},
      {"/opt/zivuzi", "hublet", "exe", "/opt/zivuzi/hublet.exe"},
      {"/opt/zivuzi/deps", "hublet", "exe", "/opt/zivuzi/hublet.exe"},
      {"/opt/zivuzi", "hublet.exe", "exe", "/opt/zivuzi/hublet.exe"},
      {"/opt/zivuzi", "hublet.EXE", "exe", "/opt/zivuzi/hublet.EXE.exe"},
      {"/opt/zivuzi", "hublet.v2", "exe", "/opt/zivuzi/hublet.v2.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locate_sidecar_with_extension(c.exe_dir, c.base, c.extension), c.expected)
        << c.exe_dir << " " << c.base << " " << c.extension;
  }
}

}  // namespace
}  // namespace zivuzi::shell
