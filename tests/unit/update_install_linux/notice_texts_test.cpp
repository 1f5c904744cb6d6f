// What the user reads for each kind of failure, made from the errors the program's own code gives
// against real servers, real signatures and the server's real reports.

#include <gtest/gtest.h>

#include <string>

#include "common/plain_text.hpp"
#include "linux_support.hpp"
#include "update/release_check.hpp"
#include "update/update_notices.hpp"
#include "update/updater.hpp"
#include "zivuzi/server_state.hpp"
#include "zivuzi/status_monitor.hpp"

namespace zivuzi {
namespace {

using test::ClosedPort;
using test::LocalServer;

// Provokes real failures, turns each into the text the user reads and checks that the first line
// says what happened and the second holds the detail. check_error gives the release check's error
// for a feed, and server_notice gives the notification for a server report; the first test gathers
// their texts as rows, adds a failed installation, and puts all rows through the same checks at
// the end. The second test feeds fixed strings to the helpers that shorten details and strip
// queries. This query is added to the feed's address so that the rows can show it never reaches
// the user.
constexpr const char* kQuery =
    "?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// The release check's error against `endpoint`, trusting `ca_file`.
Error check_error(const std::string& endpoint, const std::string& ca_file) {
  // The inner braces around the address make a JSON array with one element, so the setting is a
  // list of endpoints.
  nlohmann::json settings{{"endpoints", {endpoint + kQuery}}, {"pubkey", "cHVia2V5"}};
  auto read = update::read_updater_settings(settings);
  // An error while setting up is returned like one from the check itself, so it appears in the
  // text of the failing row.
  if (!read) return read.error();
  config::PackageDetails package{"Kestrova Zivuzi", *parse_semver("1.4.0"), "", "", "x"};
  auto updater =
      update::obtain_updater(*read, package, "/opt/zivuzi/zivuzi", {"/opt/zivuzi"}, nullptr);
  if (!updater) return updater.error();
  updater->http_options.extra_ca_file = ca_file;
  auto result = update::check_for_update(*updater, shell::make_http_client);
  if (result) return Error{"no error"};
  return result.error();
}

// The notification that ServerState sends for `report`.
std::string server_notice(server::ServerReport report) {
  // Stays empty if handle() sends no notification before it returns; the row then fails because
  // its text has no line end.
  std::string told;
  server::ServerState state(
      {[](server::ServerStatus) {},
       [&](std::string title, std::string text) { told = title + ": " + text; }},
      "/home/u/zivuzi.log", server::status_probe_address(9876));
  // Set here for all callers, which is why the rows leave the report's first field empty.
  report.kind = server::ServerReport::Kind::kStartFailed;
  state.handle(report);
  return told;
}

// Both expectations may be partial: first_line is compared as a prefix of the text, and detail is
// searched for within the second line.
struct Row {
  const char* kind;
  std::string text;
  std::string first_line;  // what the text must start with, up to its line end
  std::string detail;      // what its second line must hold
};

TEST(NoticeTexts, EachKindOfFailureSaysWhatHappenedThenTheDetail) {
  std::vector<Row> rows;

  ClosedPort closed;
  const Error unreachable = check_error(closed.url("https") + "/feed", "");
  rows.push_back({"feed unreachable",
                  update::check_error_text(unreachable.kind, unreachable.message),
                  "The update server could not be reached; check the internet connection",
                  "error sending request for url (" + closed.url("https") + "/feed): "});

  LocalServer feed;
  feed.routes().Get("/feed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>Sign in to the hotel network</html>", "text/html");
  });
  feed.start();
  // Without the server's root the connection fails at the certificate, before the HTML is ever
  // read.
  const Error refused = check_error(feed.url("/feed"), "");
  rows.push_back({"certificate refused", update::check_error_text(refused.kind, refused.message),
                  "The update server's certificate was refused", "certificate"});
  // The same server, now trusted: the answer arrives and fails only when it is read as JSON.
  const Error not_json = check_error(feed.url("/feed"), feed.ca_file());
  rows.push_back({"not JSON", update::check_error_text(not_json.kind, not_json.message),
                  "The update server's answer was not an update description",
                  "error decoding response body: "});

  test::TempDir keys;
  test::TempDir temp;
  const test::MinisignKey key(keys.path(), "release");
  // A second key pair in the same folder, kept apart by its name. The package is signed with this
  // one but checked against "release".
  const test::MinisignKey other(keys.path(), "other");
  std::string package = "MZ" + std::string(1000, 'p');
  update::test::write_bytes(keys.path() / "package.exe", package);
  LocalServer packages;
  packages.routes().Get("/package.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/octet-stream");
  });
  packages.start();
  // With the launch and the exit only recorded, nothing would run even if the package were
  // accepted.
  update::test::Recorder recorded;
  const auto installed = update::download_and_install(
      update::test::describe(packages, packages.url("/package.exe"), key.public_key_setting(),
                             other.sign_setting(keys.path() / "package.exe")),
      {}, {}, update::test::recording_environment(temp.path(), recorded));
  // error() may only be read on a failed result, so the test has to stop here if the installation
  // succeeded.
  ASSERT_FALSE(installed);
  rows.push_back({"signature mismatch",
                  update::install_error_text(installed.error().kind, installed.error().message,
                                             "1.5.0", "1.4.0"),
                  "The update's signature does not match: it was not installed. Kestrova Zivuzi "
                  "1.4.0 keeps running.",
                  "The signature was created with a different key than the one provided"});

  rows.push_back({"server ended early",
                  server_notice({{},
                                 server::StartFailure::kEndedEarly,
                                 server::end_description(shell::Terminated{1, std::nullopt}),
                                 "hublet: cannot read /home/u/config.json: Permission denied"}),
                  "Server not started: The printer server stopped before it was ready (exit code "
                  "1); Kestrova Zivuzi keeps trying.",
                  "hublet: cannot read /home/u/config.json: Permission denied"});

  // Plain HTTP, so the probe needs no certificate root.
  LocalServer failing(LocalServer::Scheme::kHttp);
  failing.routes().Get("/api/auth/status",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  failing.start();
  const auto status = server::probe_status(shell::make_http_client, failing.url("/api/auth/status"),
                                           std::chrono::seconds(5));
  // An HTTP error is still an answer: the probe gives its number. The assertion also guards the
  // dereference in the row below.
  ASSERT_EQ(status, 500);
  // Only the number 500 passes from the probe into the report. The address in the detail has port
  // 9876, not the test server's, because it is the one server_notice gives to ServerState.
  rows.push_back(
      {"server answering 500",
       server_notice({{}, server::StartFailure::kErrorStatus, std::to_string(*status), {}}),
       "Server not started: The printer server answers with an error (HTTP 500); "
       "Kestrova Zivuzi keeps trying.",
       "http://localhost:9876/api/auth/status answered 500 Internal Server Error"});

  // The report carries no detail of its own; the second line is made from the address ServerState
  // was given.
  rows.push_back({"port in use", server_notice({{}, server::StartFailure::kPortTaken, {}, {}}),
                  "Server not started: Another program uses the printer server's port; close "
                  "it, and Kestrova Zivuzi starts the server.",
                  "Another program answers on http://localhost:9876/api/auth/status"});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::size_t line_end = row.text.find('\n');
    ASSERT_NE(line_end, std::string::npos) << row.text;
    EXPECT_TRUE(row.text.starts_with(row.first_line)) << row.text;
    const std::size_t detail_end = row.text.find('\n', line_end + 1);
    // The detail is the second line alone, or the rest of the text if no third line follows. For
    // "A\nB\nC" the line ends are at 1 and 3, so one character is taken from position 2: "B".
    const std::string detail =
        row.text.substr(line_end + 1, detail_end == std::string::npos ? std::string::npos
                                                                      : detail_end - line_end - 1);
    EXPECT_NE(detail.find(row.detail), std::string::npos) << row.text;
    // The feed's address never shows its query, and no detail runs on without end.
    EXPECT_EQ(row.text.find("?target="), std::string::npos) << row.text;
    // The cut mark comes on top of the limit, so a detail that was shortened may be longer than
    // the limit by the mark's size.
    EXPECT_LE(detail.size(), kDetailLimit + kCutMark.size()) << row.text;
  }
}

TEST(NoticeTexts, DetailsAreCutBetweenWordsAndAddressesLoseTheirQueries) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // Twelve characters fit a limit of 12; thirteen are cut back to the last whole word, and a colon
  // left at the end goes too. A single word too long for the limit is cut inside: at 8, seven
  // letters and the mark remain. The accented letters take two bytes each and must stay whole.
  const Case cuts[] = {
      {"short enough", 12, "short enough"},
      {"one two three", 12, "one two\u2026"},
      {"one two: three", 12, "one two\u2026"},
      {"averyveryverylongword", 8, "averyve\u2026"},
      {"\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9", 6, "\u00e9\u00e9\u00e9\u2026"},
  };
  for (const Case& c : cuts) EXPECT_EQ(cut_at_word(c.in, c.limit), c.out) << c.in;
  // A query or fragment is removed only up to the punctuation that closes the address, so the
  // bracket, comma and colon of the sentence remain.
  EXPECT_EQ(without_url_queries("error sending request for url (https://h/f?target=linux&arch=x): "
                                "refused; see http://a/b#frag, then https://c/d?x=1: done"),
            "error sending request for url (https://h/f): refused; see http://a/b, then "
            "https://c/d: done");
}

}  // namespace
}  // namespace zivuzi
