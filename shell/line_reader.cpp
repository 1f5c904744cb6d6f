#include "shell/line_reader.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace zivuzi::shell {

void read_lines(const StreamReader& read, const std::function<void(std::string)>& on_line,
                const std::function<void(std::string)>& on_error) {
  std::array<char, kReadBufferSize> buffer;
  std::string pending;
  for (;;) {
    auto count = read(buffer);
    if (!count || *count == 0) {
      if (!pending.empty()) on_line(std::move(pending));
      if (!count) on_error(std::move(count.error().message));
      return;
    }
    std::string_view data(buffer.data(), std::min(*count, buffer.size()));
    for (auto end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
      if (pending.empty()) {
        on_line(std::string(data.substr(0, end + 1)));
      } else {
        pending.append(data.substr(0, end + 1));
        on_line(std::move(pending));
        pending.clear();
      }
      data.remove_prefix(end + 1);
    }
    pending.append(data);
  }
}

}  // namespace zivuzi::shell
