// The hand-off as it really happens on Linux: the verified package is started as a process of its
// own with the installer's arguments, and our process ends with status 0.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "linux_support.hpp"
#include "shell/installer_launcher.hpp"

namespace zivuzi::update {
namespace {

using zivuzi::test::LocalServer;
using zivuzi::test::MinisignKey;
using zivuzi::test::TempDir;

// A package that starts like a Windows executable ("MZ") and, run by the shell, writes its
// arguments one per line to `out`.
std::string argument_recorder(const std::filesystem::path& out) {
  return "MZ=installer\n"
         "out=" +
         zivuzi::test::shell_quote(out.string()) +
         "\n"
         ": > \"$out.part\"\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.part\"; done\n"
         "mv \"$out.part\" \"$out\"\n";
}

// The lines `path` holds once it appears; waits at most ten seconds for the installer process.
std::optional<std::vector<std::string>> wait_for_lines(const std::filesystem::path& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!std::filesystem::exists(path)) return std::nullopt;
  const auto text = zivuzi::test::read_whole_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

TEST(LaunchInstaller, RunsTheFileWithItsArgumentTextSplitAsWindowsDoes) {
  TempDir dir;
  const auto installer = dir.path() / "setup.exe";
  const auto out = dir.path() / "argv.txt";
  test::write_bytes(installer, argument_recorder(out));
  std::filesystem::permissions(
      installer, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  shell::launch_installer(installer, R"(/P /R /UPDATE /ARGS --minimized "C:/x y" "" a\"b)");

  const auto lines = wait_for_lines(out);
  ASSERT_TRUE(lines.has_value()) << "the installer did not run";
  EXPECT_EQ(*lines, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--minimized",
                                              "C:/x y", "", "a\"b"}));
  struct stat info {};
  ASSERT_EQ(::stat(installer.c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
}

TEST(HandOffDeathTest, VerifiedPackageIsStartedAndTheProcessExitsWithZero) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir work;
  TempDir temp;
  const auto out = work.path() / "argv.txt";
  const auto hook_marker = work.path() / "hook-ran";
  const std::string package = argument_recorder(out);
  test::write_bytes(work.path() / "package.exe", package);
  const MinisignKey key(work.path(), "release");
  const auto signature = key.sign_setting(work.path() / "package.exe");

  LocalServer server;
  server.routes().Get("/package.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/octet-stream");
  });
  // No thread of the server may be in this process when the death test forks it.
  server.start_in_child_process();

  auto update =
      test::describe(server, server.url("/package.exe"), key.public_key_setting(), signature);
  update.current_args = {"/opt/zivuzi/zivuzi", "--minimized", "C:/x y"};
  update.pre_exit_hook = [&] { test::write_bytes(hook_marker, "ran"); };

  // The child made by the death test inherits the temporary folder from here.
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  EXPECT_EXIT(
      {
        const auto result = download_and_install(update, {}, {}, default_install_environment());
        std::fprintf(stderr, "returned: %s\n", result ? "success" : result.error().message.c_str());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("TMPDIR");

  const auto lines = wait_for_lines(out);
  ASSERT_TRUE(lines.has_value()) << "the installer did not run";
  EXPECT_EQ(*lines,
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--minimized", "C:/x y"}));
  EXPECT_TRUE(std::filesystem::exists(hook_marker));
  const auto written = test::tree(temp.path());
  ASSERT_EQ(written.size(), 2u);
  const auto installer = std::filesystem::is_regular_file(written[0]) ? written[0] : written[1];
  EXPECT_EQ(installer.filename(), "Kestrova Zivuzi-1.5.0-installer.exe");
  EXPECT_EQ(zivuzi::test::read_whole_file(installer), package);
}

}  // namespace
}  // namespace zivuzi::update
