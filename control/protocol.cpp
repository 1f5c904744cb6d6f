/*
 * Writes messages as single JSON lines and reads them back. Both encode() overloads pick the
 * fields by the message's type and end in line_of(); both decoders parse the line, require an
 * object with a text member "type", and build the matching message from it. What cannot be read
 * comes back as a value, not an exception: decode_request() gives the error answer that the
 * service sends, decode_answer() a kNotJson failure. The small name functions keep the words alike
 * in both directions.
 */
#include "control/protocol.hpp"

#include <nlohmann/json.hpp>

#include "common/format.hpp"

namespace zivuzi::control {
namespace {

using nlohmann::json;

constexpr std::string_view kRoleField = "role";

// kAttention leaves the switch, so that a value outside the enum is sent as "attention" too and
// the function still ends in a return.
std::string_view mark_name(Mark mark) {
  switch (mark) {
    case Mark::kStarting:
      return "starting";
    case Mark::kRunning:
      return "running";
    case Mark::kAttention:
      break;
  }
  return "attention";
}

std::optional<Mark> mark_of(std::string_view name) {
  if (name == "starting") return Mark::kStarting;
  if (name == "running") return Mark::kRunning;
  if (name == "attention") return Mark::kAttention;
  return std::nullopt;
}

// Ignores its argument while restart is the one command; a second one must be added here and in
// command_of(), or it would go out as "restart".
std::string_view command_name(Command) { return "restart"; }

std::optional<Command> command_of(std::string_view name) {
  if (name == "restart") return Command::kRestart;
  return std::nullopt;
}

// The longest reason or notice text sent; more is cut, so that every line stays well within
// kMaxLineBytes. (A cut through a character is replaced in line_of.)
constexpr std::size_t kMaxTextBytes = 4096;

std::string cut(const std::string& text) { return text.substr(0, kMaxTextBytes); }

// An indent of -1 keeps the object on one line, and line feeds inside texts are escaped, so the
// feed added here is the only one and marks the message's end.
std::string line_of(const json& object) {
  // Invalid UTF-8 in a text is replaced rather than thrown over: a line always goes out.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The text member `name` of `object`; nothing when it is missing or not text.
std::optional<std::string> text_of(const json& object, std::string_view name) {
  const auto found = object.find(name);
  // A wrong type counts as missing, because get() would throw, and decode_request() calls this
  // outside its try.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

ErrorAnswer malformed(std::string text) { return {std::string(kErrorMalformed), std::move(text)}; }

}  // namespace

// "Stopped" with the reason "disk full" gives "Stopped: disk full"; without a reason no colon is
// added.
std::string status_line(const BridgeState& state) {
  if (state.reason.empty()) return state.status;
  return state.status + ": " + state.reason;
}

std::string encode(const Request& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HelloRequest>) {
          return line_of({{"type", "hello"}, {"version", r.version}});
        } else if constexpr (std::is_same_v<T, StateRequest>) {
          return line_of({{"type", "state"}});
        } else if constexpr (std::is_same_v<T, WatchRequest>) {
          return line_of({{"type", "watch"}});
        } else if constexpr (std::is_same_v<T, HandOverRequest>) {
          return line_of({{"type", "hand-over"}});
        } else {
          // The command's name is itself the type on the wire. A new request kind that has no
          // command member fails to compile here until it gets a branch.
          return line_of({{"type", command_name(r.command)}});
        }
      },
      request);
}

std::string encode(const Answer& answer) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, HelloAnswer>) {
          return line_of({{"type", "hello"},
                          {"version", a.version},
                          {kRoleField, a.role},
                          {"may_command", a.may_command}});
        } else if constexpr (std::is_same_v<T, BridgeState>) {
          // An absent update goes out as null, which decode_answer() reads as none, like a missing
          // member.
          return line_of({{"type", "state"},
                          {"status", a.status},
                          {"reason", cut(a.reason)},
                          {"mark", mark_name(a.mark)},
                          {"log", a.log},
                          {"update", a.update ? json(*a.update) : json(nullptr)}});
        } else if constexpr (std::is_same_v<T, Notice>) {
          return line_of({{"type", "notice"}, {"title", cut(a.title)}, {"text", cut(a.text)}});
        } else if constexpr (std::is_same_v<T, DoneAnswer>) {
          return line_of({{"type", "done"}, {"command", command_name(a.command)}});
        } else if constexpr (std::is_same_v<T, HandOverAnswer>) {
          return line_of({{"type", "hand-over"}});
        } else {
          return line_of({{"type", "error"}, {"code", a.code}, {"text", a.text}});
        }
      },
      answer);
}

std::expected<Request, ErrorAnswer> decode_request(std::string_view line) {
  json object;
  try {
    object = json::parse(line);
  } catch (const json::exception& e) {
    return std::unexpected(malformed(format(kMalformedText, e.what())));
  }
  if (!object.is_object())
    return std::unexpected(malformed(format(kMalformedText, "not an object")));
  const std::optional<std::string> type = text_of(object, "type");
  if (!type) return std::unexpected(malformed(format(kMalformedText, "no \"type\" text")));
  if (*type == "hello") {
    const auto version = object.find("version");
    // 1.0 is refused here, since the parser keeps it as a floating-point number.
    if (version == object.end() || !version->is_number_integer()) {
      return std::unexpected(
          malformed(format(kMalformedText, "hello without a whole \"version\"")));
    }
    // Cast straight to a 32-bit int, 4294967297 would become 1, the version spoken here; as -1 it
    // gets the version error instead.
    const auto value = version->get<long long>();
    // A version beyond int is still an unknown version, not a malformed request.
    return HelloRequest{value > 1'000'000 || value < -1'000'000 ? -1 : static_cast<int>(value)};
  }
  if (*type == "state") return StateRequest{};
  if (*type == "watch") return WatchRequest{};
  if (*type == "hand-over") return HandOverRequest{};
  // A command added to command_of() is accepted here without a change.
  if (const auto command = command_of(*type)) return CommandRequest{*command};
  return std::unexpected(malformed(format(kUnknownTypeText, *type)));
}

Result<Answer> decode_answer(std::string_view line) {
  const auto bad = [](std::string why) {
    return fail("The bridge's answer cannot be read: " + why, ErrorKind::kNotJson);
  };
  json object;
  try {
    object = json::parse(line);
  } catch (const json::exception& e) {
    return bad(e.what());
  }
  if (!object.is_object()) return bad("not an object");
  const std::optional<std::string> type = text_of(object, "type");
  if (!type) return bad("no type");
  // at() throws for a missing member, get() and value() for one of the wrong type; the catch below
  // turns each into a failure.
  try {
    if (*type == "hello") {
      HelloAnswer hello;
      hello.version = object.at("version").get<int>();
      hello.role = object.value(kRoleField, std::string());
      // A missing permission counts as not granted.
      hello.may_command = object.value("may_command", false);
      return hello;
    }
    if (*type == "state") {
      BridgeState state;
      state.status = object.at("status").get<std::string>();
      state.reason = object.value("reason", std::string());
      // A missing mark is refused like an unknown one, as no name matches.
      const auto mark = mark_of(object.value("mark", std::string()));
      if (!mark) return bad("unknown mark");
      state.mark = *mark;
      state.log = object.value("log", std::string());
      if (const auto update = object.find("update");
          update != object.end() && update->is_string()) {
        state.update = update->get<std::string>();
      }
      return state;
    }
    if (*type == "notice") {
      return Notice{object.at("title").get<std::string>(), object.at("text").get<std::string>()};
    }
    if (*type == "hand-over") return HandOverAnswer{};
    if (*type == "done") {
      const auto command = command_of(object.value("command", std::string()));
      if (!command) return bad("unknown command");
      return DoneAnswer{*command};
    }
    // An error answer that can be read is a success here; the caller must look for ErrorAnswer
    // among the alternatives.
    if (*type == "error") {
      return ErrorAnswer{object.value("code", std::string()), object.value("text", std::string())};
    }
  } catch (const json::exception& e) {
    return bad(e.what());
  }
  return bad("unknown type " + *type);
}

}  // namespace zivuzi::control
