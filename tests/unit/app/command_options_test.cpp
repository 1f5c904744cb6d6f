/*
 * Pins down how a command line becomes a single request and what text answers the version and help
 * requests. A table feeds whole argument lists, program name first, to requested(), which must
 * give kRun when no later argument matches an option exactly. The answer texts are built from
 * values passed in here, so the expected strings can be written out in full.
 */
#include "app/command_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivuzi::app {
namespace {

TEST(CommandOptions, OnlyTheExactOptionsAskForAnAnswer) {
  struct Case {
    std::vector<std::string> args;
    Request expected;
  };
  // The row with no arguments at all means requested() has to cope with a list that lacks even the
  // program name.
  const Case cases[] = {
      {{"zivuzi"}, Request::kRun},
      {{}, Request::kRun},
      {{"zivuzi", "--version"}, Request::kVersion},
      {{"zivuzi", "--help"}, Request::kHelp},
      {{"zivuzi", "--status"}, Request::kStatus},
      {{"zivuzi", "--restart-server"}, Request::kRestartServer},
      {{"zivuzi", "--service"}, Request::kService},
      {{"zivuzi", "--configure-service"}, Request::kConfigureService},
      {{"zivuzi", "--status", "--help"}, Request::kStatus},
      {{"zivuzi", "--restart"}, Request::kRun},
      {{"zivuzi", "--services"}, Request::kRun},
      // The first of the two wins, wherever it stands.
      {{"zivuzi", "--autostart", "--help", "--version"}, Request::kHelp},
      {{"zivuzi", "x", "--version", "--help"}, Request::kVersion},
      // Anything else keeps its meaning: passed on, not read.
      {{"zivuzi", "-v"}, Request::kRun},
      {{"zivuzi", "-h"}, Request::kRun},
      {{"zivuzi", "--Version"}, Request::kRun},
      {{"zivuzi", "--version=1"}, Request::kRun},
      {{"zivuzi", "http://localhost:9876"}, Request::kRun},
      // The program's own name is not an argument.
      {{"--version"}, Request::kRun},
  };
  for (const auto& c : cases) {
    // Printed only on failure, to tell which row broke.
    std::string joined;
    for (const auto& a : c.args) joined += a + ' ';
    EXPECT_EQ(requested(c.args), c.expected) << joined;
  }
}

TEST(CommandOptions, AnswersNameTheVersionAndTheLog) {
  EXPECT_EQ(version_answer("1.5.0-beta.2", "linux-armv7", "deb"),
            "Kestrova Zivuzi 1.5.0-beta.2 (linux-armv7, deb)\n");
  const std::string help = help_answer("zivuzi.exe", "C:\\Users\\Ann\\zivuzi.log");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(
      help.rfind(
          "Usage: zivuzi.exe [--help | --version | --status | --restart-server | --service]\n", 0),
      0u)
      << help;
  // The line break, indent and trailing space demand an entry of its own for each option; the
  // usage line, where "--service" is followed by "]", does not satisfy it.
  for (const char* option : {"--status", "--restart-server", "--service"}) {
    EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  }
  EXPECT_NE(help.find("Log: C:\\Users\\Ann\\zivuzi.log\n"), std::string::npos) << help;
  EXPECT_NE(help.find("http://localhost:9876"), std::string::npos) << help;
  EXPECT_EQ(help.back(), '\n');
}

}  // namespace
}  // namespace zivuzi::app
