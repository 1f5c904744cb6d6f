// Fuzz target: the hand-over text of a later launch as the first instance reads it. On Linux it
// arrives over a socket in pieces of any size (chosen by the input's first byte) and is collected
// up to its NUL or the size bound; on Windows it is the whole WM_COPYDATA block. Either way the
// decoded launch must encode back to the text up to its first NUL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace shell = zivuzi::shell;
  if (size < 1) return 0;
  const bool socket_form = (data[0] & 1) != 0;
  std::uint32_t seed = data[0];
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string text;
  if (socket_form) {
    std::size_t position = 0;
    bool complete = false;
    while (!complete && position < sent.size()) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t piece =
          std::min<std::size_t>(1 + (seed >> 8) % 4096, sent.size() - position);
      complete = shell::collect_second_launch(text, sent.substr(position, piece));
      position += piece;
    }
    // What was kept is the beginning of what was sent, within the bound.
    if (text.size() > shell::kMaxSecondLaunchBytes || !sent.starts_with(text)) std::abort();
    const bool has_end = text.find('\0') != std::string::npos;
    if (complete != (has_end || text.size() == shell::kMaxSecondLaunchBytes)) std::abort();
    if (!complete && text.size() != sent.size()) std::abort();
  } else {
    text = std::string(sent);
  }

  const shell::SecondLaunch launch = shell::decode_second_launch(text);
  const std::string_view message = std::string_view(text).substr(0, text.find('\0'));
  const std::string again = shell::encode_second_launch(launch.cwd, launch.args);
  if (again != std::string(message) + '\0') std::abort();
  const shell::SecondLaunch twice = shell::decode_second_launch(again);
  if (twice.cwd != launch.cwd || twice.args != launch.args) std::abort();
  return 0;
}
