// The URL opener with a recording xdg-open placed first on PATH.

#include "shell/url_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zivuzi::shell {
namespace {

class UrlOpenerTest : public ::testing::Test {
 protected:
  UrlOpenerTest() {
    dir_ = std::filesystem::temp_directory_path() / ("zivuzi-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    saved_path_ = std::getenv("PATH");
  }
  ~UrlOpenerTest() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // An xdg-open that writes each argument on a line of its own, then "end".
  void install_recorder() {
    const std::filesystem::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                          << (dir_ / "args.tmp") << "\nmv " << (dir_ / "args.tmp") << " "
                          << (dir_ / "args") << "\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }

  // What the recorder received, once it has finished (bounded wait).
  std::string recorded() {
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ / "args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream file(dir_ / "args");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::string saved_path_;
};

TEST_F(UrlOpenerTest, HandsTheAddressOverAsOneArgumentUntouched) {
  install_recorder();
  // Characters a shell would act on reach the opener as they are and do nothing.
  const std::string url = "http://localhost:9876/a b;touch " + (dir_ / "pwned").string() + "&$(id)";
  ASSERT_TRUE(open_url(url).has_value());
  EXPECT_EQ(recorded(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(UrlOpenerTest, ReportsAMissingOpenerAndRefusesAnOptionLookalike) {
  ::setenv("PATH", dir_.c_str(), 1);
  EXPECT_FALSE(open_url("http://localhost:9876").has_value());
  install_recorder();
  EXPECT_FALSE(open_url("--help").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
}

}  // namespace
}  // namespace zivuzi::shell
