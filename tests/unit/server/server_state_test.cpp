/*
 * Feeds sequences of ServerReport into ServerState and checks what comes out of its callbacks: a
 * status to show, the reason for it, and notices to the user. The outcome of a report depends on
 * those before it: an automatic start after a failure or a stop is not shown, and notices are
 * limited until the server runs again. The callbacks run within handle, so the tests read the
 * results right after it without waiting. The last test covers end_description, whose wording the
 * reports' details use here.
 */
#include "zivuzi/server_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivuzi::server {
namespace {

constexpr const char* kLog = "/home/u/.local/share/com.kestrova.zivuzi/zivuzi.log";
constexpr const char* kAddress = "http://localhost:9876/api/auth/status";

using Kind = ServerReport::Kind;

// The fields are the kind, the failure, the detail and the server's last line, in the order in
// which failed() fills them. A start needs only the kind.
ServerReport starting() { return {Kind::kStarting, {}, {}, {}}; }
// A start that the user asked for is shown as Starting... even between failed starts, where a
// plain starting() changes nothing.
ServerReport asked_start() {
  ServerReport r = starting();
  r.asked = true;
  return r;
}
ServerReport running() { return {Kind::kRunning, {}, {}, {}}; }
// What `detail` holds depends on the failure: the spawn error, the HTTP status such as "500", or
// how the process ended. A last_line is quoted in the notice; with kPortTaken it replaces the
// sentence "Another program answers on ...".
ServerReport failed(StartFailure why, std::string detail = {}, std::string last_line = {}) {
  return {Kind::kStartFailed, why, std::move(detail), std::move(last_line)};
}
// `how` ends up in brackets in the notice: "signal 9" gives "The printer server ended (signal 9)".
ServerReport stopped(std::string how) { return {Kind::kStopped, {}, std::move(how), {}}; }

struct Case {
  const char* name;
  std::vector<ServerReport> steps;
  // The calls of show_status in order, not one for each step: a hidden start adds nothing, while a
  // repeated failure adds the same status again.
  std::vector<ServerStatus> shown;
  std::vector<std::string> notices;  // "title: text"
};

TEST(ServerState, StatusLineAndNotificationsFollowTheServer) {
  using S = ServerStatus;
  // The test joins title and text with ": ", so "Server not started" is the title and the text
  // begins after it.
  const std::string not_started = "Server not started: ";
  const std::string trying = "; Kestrova Zivuzi keeps trying.";
  const std::string log = "\nIts log: " + std::string(kLog);
  const std::string again = ". Kestrova Zivuzi is starting it again.";
  // Take the crash loop: running, stopped, then three failures with starts in between. The starts
  // are not shown, the failures are, and only the stop and the first failure give a notice. Two
  // notices are the limit while the server is down, whatever they are about: two HTTP 500 failures
  // in a row use it up as well. Running lifts the limit, so the last case gives three notices for
  // its three stops.
  const Case cases[] = {
      {"cannot be launched",
       {starting(), failed(StartFailure::kSpawnFailed, "/opt/z/hublet: No such file or directory")},
       {S::kStarting, S::kFailedToStart},
       {not_started + "The printer server could not be started" + trying +
        "\n/opt/z/hublet: No such file or directory" + log}},
      {"no log to point at",
       {[] {
         // Built in place because failed() leaves log_exists at its default. With false, the
         // notice ends without the "Its log:" line.
         ServerReport r = failed(StartFailure::kNoAnswer);
         r.log_exists = false;
         return r;
       }()},
       {S::kFailedToStart},
       {not_started + "The printer server does not answer" + trying + "\nNo answer from " +
        kAddress}},
      {"never answers",
       {starting(), failed(StartFailure::kNoAnswer)},
       {S::kStarting, S::kFailedToStart},
       {not_started + "The printer server does not answer" + trying + "\nNo answer from " +
        kAddress + log}},
      {"answers with an error status",
       {starting(), failed(StartFailure::kErrorStatus, "500")},
       {S::kStarting, S::kFailedToStart},
       {not_started + "The printer server answers with an error (HTTP 500)" + trying + "\n" +
        kAddress + " answered 500 Internal Server Error" + log}},
      {"ends before it answers, with its own reason",
       {starting(), failed(StartFailure::kEndedEarly, "exit code 1",
                           "hublet: cannot listen on 127.0.0.1:9876: Address already in use")},
       {S::kStarting, S::kFailedToStart},
       {not_started + "The printer server stopped before it was ready (exit code 1)" + trying +
        "\nhublet: cannot listen on 127.0.0.1:9876: Address already in use" + log}},
      {"ends before it answers, silently",
       {failed(StartFailure::kEndedEarly, "signal 11")},
       {S::kFailedToStart},
       {not_started + "The printer server stopped before it was ready (signal 11)" + trying + log}},
      {"another program holds the port",
       {failed(StartFailure::kPortTaken)},
       {S::kFailedToStart},
       {not_started +
        "Another program uses the printer server's port; close it, and Kestrova Zivuzi starts "
        "the server.\nAnother program answers on " +
        kAddress + log}},
      {"another program holds the port, and ours ended for want of it",
       {failed(StartFailure::kPortTaken, "exit code 1",
               "hublet: cannot listen on 127.0.0.1:9876: Address already in use")},
       {S::kFailedToStart},
       {not_started +
        "Another program uses the printer server's port; close it, and Kestrova Zivuzi starts "
        "the server.\nhublet: cannot listen on 127.0.0.1:9876: Address already in use" +
        log}},
      {"killed after Running, then running again: Stopped until it runs",
       {starting(), running(), stopped("signal 9"), starting(), running()},
       {S::kStarting, S::kRunning, S::kStopped, S::kRunning},
       {"Server stopped: The printer server ended (signal 9)" + again}},
      {"a crash loop notifies at most twice while down",
       {running(), stopped("exit code 3"), starting(),
        failed(StartFailure::kEndedEarly, "exit code 3"), starting(),
        failed(StartFailure::kEndedEarly, "exit code 3"), starting(),
        failed(StartFailure::kNoAnswer)},
       {S::kRunning, S::kStopped, S::kFailedToStart, S::kFailedToStart, S::kFailedToStart},
       {"Server stopped: The printer server ended (exit code 3)" + again,
        not_started + "The printer server stopped before it was ready (exit code 3)" + trying +
            log}},
      {"answers only with errors: Failed to start through the retries, until one answers",
       {starting(), failed(StartFailure::kErrorStatus, "500"), starting(),
        failed(StartFailure::kErrorStatus, "500"), starting(), running(), starting()},
       {S::kStarting, S::kFailedToStart, S::kFailedToStart, S::kRunning, S::kStarting},
       {not_started + "The printer server answers with an error (HTTP 500)" + trying + "\n" +
            kAddress + " answered 500 Internal Server Error" + log,
        not_started + "The printer server answers with an error (HTTP 500)" + trying + "\n" +
            kAddress + " answered 500 Internal Server Error" + log}},
      {"a restart the user asked for while it runs: Starting..., then Running, and no notice",
       {starting(), running(), asked_start(), running()},
       {S::kStarting, S::kRunning, S::kStarting, S::kRunning},
       {}},
      {"a restart asked for between failed starts shows Starting..., and its failure again",
       {starting(), failed(StartFailure::kEndedEarly, "exit code 3"), starting(), asked_start(),
        failed(StartFailure::kEndedEarly, "exit code 3")},
       {S::kStarting, S::kFailedToStart, S::kStarting, S::kFailedToStart},
       {not_started + "The printer server stopped before it was ready (exit code 3)" + trying + log,
        not_started + "The printer server stopped before it was ready (exit code 3)" + trying +
            log}},
      {"Running again allows notifications again",
       {stopped("it stopped answering"), running(), stopped("signal 6"), running(),
        stopped("signal 6")},
       {S::kStopped, S::kRunning, S::kStopped, S::kRunning, S::kStopped},
       {"Server stopped: The printer server ended (it stopped answering)" + again,
        "Server stopped: The printer server ended (signal 6)" + again,
        "Server stopped: The printer server ended (signal 6)" + again}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ServerStatus> shown;
    std::vector<std::string> notices;
    // A new state for each case, so the notices of one do not count against the next. Only
    // show_status and notify are given, so the state has to work without show_reason.
    ServerState state(
        {[&](ServerStatus s) { shown.push_back(s); },
         [&](std::string title, std::string text) { notices.push_back(title + ": " + text); }},
        kLog, kAddress);
    for (const ServerReport& step : c.steps) state.handle(step);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(notices, c.notices);
  }
}

TEST(ServerState, EachStatusComesWithItsReasonInPlainWords) {
  std::vector<std::string> told;
  ServerState::Outputs outputs;
  std::string reason;
  // Stores the reason for the show_status call that follows. This works only if the state tells
  // the reason first; in the other order each status would be paired with the reason of the report
  // before it.
  outputs.show_reason = [&](const std::string& why) { reason = why; };
  outputs.show_status = [&](ServerStatus status) {
    // The number is the enum's value: 0 starting, 1 running, 2 failed to start, 3 stopped.
    // Reordering ServerStatus breaks the expected list.
    told.push_back(std::to_string(static_cast<int>(status)) + " " + reason);
  };
  // The failures and the stop cause notices too; the table above checks those, so they are dropped
  // here.
  outputs.notify = [](std::string, std::string) {};
  ServerState state(outputs, kLog, kAddress);
  // Running comes right after a failure to show that the old reason is cleared. "boom" and "No
  // such file" do not appear among the expected reasons, and the stop has an empty one although
  // its report says "signal 9".
  for (const ServerReport& report :
       {starting(), failed(StartFailure::kEndedEarly, "exit code 3", "boom"), running(),
        failed(StartFailure::kPortTaken), failed(StartFailure::kErrorStatus, "500"),
        failed(StartFailure::kNoAnswer), failed(StartFailure::kSpawnFailed, "No such file"),
        stopped("signal 9")}) {
    state.handle(report);
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "0 ",
                      "2 the printer server stopped before it was ready (exit code 3)",
                      "1 ",
                      "2 another program uses port 9876",
                      "2 the printer server answers with an error (HTTP 500)",
                      "2 the printer server does not answer",
                      "2 the printer server could not be started",
                      "3 ",
                  }));
}

TEST(ServerState, EndDescriptions) {
  EXPECT_EQ(end_description(shell::Terminated{3, std::nullopt}), "exit code 3");
  EXPECT_EQ(end_description(shell::Terminated{std::nullopt, 9}), "signal 9");
  // An empty optional means that no Terminated event is known for the end, and it still has to
  // give words that fit into a notice.
  EXPECT_EQ(end_description(std::optional<shell::Terminated>{}), "no exit code");
}

}  // namespace
}  // namespace zivuzi::server
