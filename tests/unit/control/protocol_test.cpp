/*
 * Checks how control messages turn into lines of JSON and back, and who may send which request.
 * The decoders are fed lines without their closing newline, while the encoders add it, so the
 * round trip strips it in between. An unreadable request is judged by its error code, an
 * unreadable answer by its error kind. The permission test passes requests together with two
 * hand-made peers to permitted, so nothing here needs a socket or a running server.
 */
#include "control/protocol.hpp"

#include <gtest/gtest.h>

#include "control/permission.hpp"

namespace zivuzi::control {
namespace {

// Requests as a client writes them, and what the service reads in them.
struct RequestCase {
  std::string line;
  std::string code;  // the error code, or empty when it is read
  // Compared only when the line is read as a hello. The row with 99999999999 expects -1: a whole
  // number that large still counts as a readable hello, not as a malformed one.
  int version = 0;   // a hello's version
};

TEST(ControlProtocol, RequestsAreReadOrAnsweredWithTheirError) {
  // Extra keys and another order of keys are accepted, but a hello needs a whole number as its
  // version, and a line holds one object only. The \xff\xfe row is an ordinary literal, not a raw
  // one, so that it holds two bytes that are not valid UTF-8.
  const RequestCase cases[] = {
      {R"({"type":"hello","version":1})", "", 1},
      {R"({"type":"hello","version":2})", "", 2},
      {R"({"version":1,"type":"hello","extra":[1,2]})", "", 1},
      {R"({"type":"hello","version":99999999999})", "", -1},
      {R"({"type":"state"})", ""},
      {R"({"type":"watch"})", ""},
      {R"({"type":"restart"})", ""},
      {R"({"type":"hand-over"})", ""},
      {R"({"type":"handover"})", "malformed"},
      {R"({"type":"hello"})", "malformed"},
      {R"({"type":"hello","version":"1"})", "malformed"},
      {R"({"type":"hello","version":1.5})", "malformed"},
      {R"({"type":"shutdown"})", "malformed"},
      {R"({"type":7})", "malformed"},
      {R"({})", "malformed"},
      {R"([{"type":"state"}])", "malformed"},
      {R"("state")", "malformed"},
      {R"({"type":"state")", "malformed"},
      {"", "malformed"},
      {"\xff\xfe", "malformed"},
      {R"({"type":"state"} {"type":"watch"})", "malformed"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = decode_request(c.line);
    if (c.code.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      if (const auto* hello = std::get_if<HelloRequest>(&*read)) {
        EXPECT_EQ(hello->version, c.version);
      }
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, c.code);
      EXPECT_FALSE(read.error().text.empty());
    }
  }
}

TEST(ControlProtocol, EveryMessageReadsBackAsItWasWritten) {
  for (const Request& request :
       {Request(HelloRequest{}), Request(StateRequest{}), Request(WatchRequest{}),
        Request(CommandRequest{}), Request(HandOverRequest{})}) {
    const std::string line = encode(request);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto read = decode_request(line.substr(0, line.size() - 1));
    ASSERT_TRUE(read.has_value()) << line;
    // Only the kind of request is compared here, not its fields.
    EXPECT_EQ(read->index(), request.index());
  }
  // The reason holds a newline on purpose: unless encode escapes it, the first newline would no
  // longer be the last character and the message would be cut in two.
  BridgeState state{"Failed to start", "another program uses port 9876\nsecond line",
                    Mark::kAttention, "/var/log/kestrova-zivuzi/zivuzi.log", "1.5.0"};
  const Answer answers[] = {HelloAnswer{1, "service", true},
                            state,
                            BridgeState{"Running", "", Mark::kRunning, "", std::nullopt},
                            Notice{"Server stopped", "It ended (signal 9).\nIts log: x"},
                            DoneAnswer{},
                            HandOverAnswer{},
                            ErrorAnswer{"refused", "not you"}};
  for (const Answer& answer : answers) {
    const std::string line = encode(answer);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const auto read = decode_answer(line.substr(0, line.size() - 1));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->index(), answer.index());
    if (const auto* back = std::get_if<BridgeState>(&*read)) {
      EXPECT_EQ(*back, std::get<BridgeState>(answer));
    }
    if (const auto* back = std::get_if<Notice>(&*read)) {
      EXPECT_EQ(*back, std::get<Notice>(answer));
    }
    if (const auto* back = std::get_if<HelloAnswer>(&*read)) {
      EXPECT_EQ(back->role, "service");
      EXPECT_TRUE(back->may_command);
    }
  }
}

TEST(ControlProtocol, AnAnswerThatCannotBeReadIsNotJson) {
  // Several of these are valid JSON: a state without its status, or an unknown mark, command or
  // type. They give kNotJson as well, so that kind does not mean broken syntax alone.
  for (const char* line :
       {"", "{", "[]", R"({"type":"state"})", R"({"type":"state","status":"x","mark":"blue"})",
        R"({"type":"done","command":"reboot"})", R"({"type":"gossip"})"}) {
    const auto read = decode_answer(line);
    ASSERT_FALSE(read.has_value()) << line;
    EXPECT_EQ(read.error().kind, ErrorKind::kNotJson);
  }
}

TEST(ControlProtocol, TheStatusLineCarriesTheReason) {
  // With an empty reason the status stands alone, without a colon after it.
  EXPECT_EQ(status_line({"Running", "", Mark::kRunning, "", {}}), "Running");
  EXPECT_EQ(
      status_line(
          {"Failed to start", "the printer server does not answer", Mark::kAttention, "", {}}),
      "Failed to start: the printer server does not answer");
}

TEST(ControlPermission, ReadingIsForEveryoneCommandsOnlyForThoseTheSystemLets) {
  const shell::ControlPeer user{false, "uid 1000"};
  const shell::ControlPeer admin{true, "uid 0"};
  for (const Request& reading :
       {Request(HelloRequest{}), Request(StateRequest{}), Request(WatchRequest{})}) {
    EXPECT_TRUE(permitted(reading, user));
    EXPECT_TRUE(permitted(reading, admin));
  }
  EXPECT_FALSE(permitted(CommandRequest{Command::kRestart}, user));
  EXPECT_TRUE(permitted(CommandRequest{Command::kRestart}, admin));
}

}  // namespace
}  // namespace zivuzi::control
