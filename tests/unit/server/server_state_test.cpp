#include "zivuzi/server_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace zivuzi::server {
namespace {

using shell::Terminated;

constexpr const char* kLog = "/home/u/.local/share/com.kestrova.zivuzi/zivuzi.log";
constexpr const char* kAddress = "http://localhost:9876/api/auth/status";

// What happens to the server, in order, as the program's parts report it.
struct SpawnFailed {
  std::string error;
};
struct Ended {
  Terminated end;
  bool by_us = false;
};
using Step = std::variant<SpawnFailed, ServerStatus, Ended>;

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<ServerStatus> shown;
  std::vector<std::string> notices;  // "title: text"
};

TEST(ServerState, StatusLineAndNotificationsFollowTheServer) {
  const std::string not_started = "Server not started: The printer server ";
  const std::string offline = ". Printers are offline until Kestrova Zivuzi is started again.";
  const Case cases[] = {
      {"cannot be launched",
       {SpawnFailed{"No such file or directory"}, ServerStatus::kFailedToStart},
       {ServerStatus::kFailedToStart},
       {not_started + "could not be started: No such file or directory. Its log is " + kLog}},
      {"never answers",
       {ServerStatus::kFailedToStart},
       {ServerStatus::kFailedToStart},
       {not_started + "did not answer on " + kAddress + ". Its log is " + kLog}},
      {"ends before it answers",
       {Ended{Terminated{2, std::nullopt}}, ServerStatus::kFailedToStart},
       {ServerStatus::kFailedToStart},
       {not_started + "ended (exit code 2) before it answered. Its log is " + kLog}},
      {"crashes after Running",
       {ServerStatus::kRunning, Ended{Terminated{-1073741819, std::nullopt}}},
       {ServerStatus::kRunning, ServerStatus::kStopped},
       {"Server stopped: The printer server ended (exit code -1073741819)" + offline}},
      {"killed after Running",
       {ServerStatus::kRunning, Ended{Terminated{std::nullopt, 9}}},
       {ServerStatus::kRunning, ServerStatus::kStopped},
       {"Server stopped: The printer server ended (signal 9)" + offline}},
      {"ended by Quit or the program's end",
       {ServerStatus::kRunning, Ended{Terminated{std::nullopt, 9}, true}},
       {ServerStatus::kRunning},
       {}},
      {"ended by us while starting, then the monitor gives up",
       {Ended{Terminated{1, std::nullopt}, true}, ServerStatus::kFailedToStart},
       {ServerStatus::kFailedToStart},
       {not_started + "did not answer on " + kAddress + ". Its log is " + kLog}},
      {"each event at most once",
       {ServerStatus::kRunning, ServerStatus::kRunning, Ended{Terminated{0, std::nullopt}},
        Ended{Terminated{0, std::nullopt}}, ServerStatus::kRunning},
       {ServerStatus::kRunning, ServerStatus::kStopped},
       {"Server stopped: The printer server ended (exit code 0)" + offline}},
      {"Running and Failed to start are final",
       {ServerStatus::kRunning, ServerStatus::kFailedToStart},
       {ServerStatus::kRunning},
       {}},
      {"a failed server that ends stays failed",
       {ServerStatus::kFailedToStart, Ended{Terminated{0, std::nullopt}}},
       {ServerStatus::kFailedToStart},
       {not_started + "did not answer on " + kAddress + ". Its log is " + kLog}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ServerStatus> shown;
    std::vector<std::string> notices;
    ServerState state({[&](ServerStatus s) { shown.push_back(s); },
                       [&](ServerNotice n) { notices.push_back(n.title + ": " + n.text); }},
                      kLog, kAddress);
    for (const Step& step : c.steps) {
      if (const auto* failed = std::get_if<SpawnFailed>(&step)) {
        state.spawn_failed(failed->error);
      } else if (const auto* status = std::get_if<ServerStatus>(&step)) {
        state.report(*status);
      } else {
        const auto& ended = std::get<Ended>(step);
        state.ended(ended.end, ended.by_us);
      }
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(notices, c.notices);
  }
}

}  // namespace
}  // namespace zivuzi::server
