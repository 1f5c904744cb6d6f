#include "zivuzi/server_record.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace zivuzi::server {
namespace {

constexpr std::string_view kPid = "pid=";
constexpr std::string_view kStartTime = "start_time=";
constexpr std::string_view kBoot = "boot=";
constexpr std::string_view kExecutable = "executable=";

// The value of the line `key`... at the front of `text`, and the text after its line feed.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  // Both refusals come before `text` is shortened, so a failed call leaves it as it was. With
  // kPid, "pid=42\nstart_time=7\n" gives "42" and leaves "start_time=7\n".
  if (!text.starts_with(key)) return std::nullopt;
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(key.size(), end - key.size());
  text.remove_prefix(end + 1);
  return value;
}

template <class Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that doesn't fit, so the end must be compared too:
  // "42x" would otherwise pass as 42. A value too large for Number arrives as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Writing a record and the look-and-remove of the one that ended are one at a time.
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string format_server_record(const shell::ProcessIdentity& server) {
  const std::u8string path = server.executable.u8string();
  std::string text;
  text += kPid;
  text += std::to_string(server.pid) + "\n";
  text += kStartTime;
  text += std::to_string(server.start_time) + "\n";
  // An empty boot has to be left out altogether, because the parser refuses a "boot=" line without
  // a value.
  if (!server.boot.empty()) {
    text += kBoot;
    text += server.boot + "\n";
  }
  text += kExecutable;
  text.append(path.begin(), path.end());
  text += "\n";
  return text;
}

std::optional<shell::ProcessIdentity> parse_server_record(std::string_view text) {
  const auto pid_text = take_line(text, kPid);
  if (!pid_text) return std::nullopt;
  const auto start_text = take_line(text, kStartTime);
  if (!start_text) return std::nullopt;
  // Records of earlier versions name no boot.
  std::string_view boot;
  if (text.starts_with(kBoot)) {
    const auto boot_text = take_line(text, kBoot);
    if (!boot_text || boot_text->empty()) return std::nullopt;
    boot = *boot_text;
  }
  // The path is the rest of the text but its last line feed: a path may hold line feeds.
  if (!text.starts_with(kExecutable) || !text.ends_with('\n')) return std::nullopt;
  // The key holds no line feed, so the two checks above guarantee room for both and the
  // subtraction can't wrap: "executable=/a\n" is 14 - 11 - 1 = 2 characters of path.
  const std::string_view path =
      text.substr(kExecutable.size(), text.size() - kExecutable.size() - 1);
  const auto pid = number<std::int64_t>(*pid_text);
  const auto start_time = number<std::uint64_t>(*start_text);
  if (!pid || *pid <= 0 || !start_time || path.empty()) return std::nullopt;
  return shell::ProcessIdentity{*pid, *start_time,
                                std::filesystem::path(std::u8string(path.begin(), path.end())),
                                std::string(boot)};
}

Result<void> write_server_record(const std::filesystem::path& file,
                                 const shell::ProcessIdentity& server) {
  std::lock_guard lock(record_mutex());
  std::filesystem::path temporary = file;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << format_server_record(server);
    out.close();
    if (!out) return fail("cannot write " + temporary.string());
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) {
    const std::string message = error.message();
    std::filesystem::remove(temporary, error);
    return fail(message);
  }
  return {};
}

std::optional<shell::ProcessIdentity> read_server_record(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_server_record(text);
}

}  // namespace zivuzi::server

namespace zivuzi::server {

bool remove_server_record_of(const std::filesystem::path& file,
                             const shell::ProcessIdentity& server) {
  std::lock_guard lock(record_mutex());
  const auto recorded = read_server_record(file);
  if (!recorded || recorded->pid != server.pid || recorded->start_time != server.start_time) {
    return false;
  }
  std::error_code error;
  return std::filesystem::remove(file, error);
}

}  // namespace zivuzi::server
