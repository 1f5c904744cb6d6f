// Fuzz target: the control channel's messages, as the service reads a client's request and a
// window reads the service's answer. Neither may throw or crash; whatever is read back must
// encode into one line that reads back as the same kind of message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zivuzi::control;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const auto request = decode_request(line)) {
    const std::string again = encode(*request);
    if (again.find('\n') != again.size() - 1) std::abort();
    const auto back = decode_request(std::string_view(again).substr(0, again.size() - 1));
    if (!back || back->index() != request->index()) std::abort();
  } else if (request.error().code.empty() || request.error().text.empty()) {
    std::abort();
  }
  if (const auto answer = decode_answer(line)) {
    const std::string again = encode(*answer);
    if (again.find('\n') != again.size() - 1 || again.size() > kMaxLineBytes) std::abort();
    const auto back = decode_answer(std::string_view(again).substr(0, again.size() - 1));
    if (!back || back->index() != answer->index()) std::abort();
  }
  return 0;
}
