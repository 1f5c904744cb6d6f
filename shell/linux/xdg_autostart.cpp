/*
 * Reports whether a program starts at sign-in and switches that on or off by reading and editing
 * desktop entry files. The text helpers work on a whole file held in a string: lines are split,
 * trimmed and reduced to keys, and both the lookup of a value and the edit of one build on that.
 * Reading and setting look at the files afresh on each call, so the disk holds the state and only
 * the folders and options stay in memory. Setting first reads the system's entry and the user's,
 * then decides, and writes or removes at most the user's entry as its last step.
 */
#include "shell/linux/xdg_autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace zivuzi::shell {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr const char* kHidden = "Hidden";
constexpr const char* kGnomeEnabled = "X-GNOME-Autostart-enabled";

// A line break ends a line rather than parting two, so "a\nb\n" and "a\nb" both give "a" and "b",
// and empty text gives no lines. Empty lines in between are kept, which lets an edited file keep
// its layout.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The carriage return is stripped too, so headers and values from files with Windows line ends
// compare equal.
std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

bool is_group_header(const std::string& line) {
  const std::string t = trimmed(line);
  // The size test keeps out a lone "[" or "]" and the empty string, on which front() would be
  // undefined.
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// The key of an entry line ("Key=Value", "Key = Value"); empty for comments, blanks and headers.
std::string key_of(const std::string& line) {
  const std::string t = trimmed(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return {};
  const std::size_t equals = t.find('=');
  if (equals == std::string::npos) return {};
  // The whole text before the first '=' is the key, so "Name[de]=x" gives "Name[de]", a different
  // key from "Name".
  return trimmed(std::string_view(t).substr(0, equals));
}

// Every key of the [Desktop Entry] group, and whether the file has another group.
struct Shape {
  std::set<std::string> keys;
  bool other_groups = false;
};

Shape shape_of(const std::string& text) {
  Shape shape;
  bool in_entry = false;
  for (const std::string& line : split_lines(text)) {
    if (is_group_header(line)) {
      // Entry lines ahead of the first header find in_entry still false and are not collected.
      in_entry = trimmed(line) == kGroup;
      if (!in_entry) shape.other_groups = true;
      continue;
    }
    const std::string key = key_of(line);
    if (in_entry && !key.empty()) shape.keys.insert(key);
  }
  return shape;
}

// Either key is enough, and the comparison is exact. A missing key reads as empty, which leaves
// the entry on.
bool turned_off(const std::string& text) {
  return desktop_entry_value(text, kHidden) == "true" ||
         desktop_entry_value(text, kGnomeEnabled) == "false";
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path.string() + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(path.string() + ": cannot be read");
  return text.str();
}

// The error_code overload does not throw: a missing file or a folder that cannot be searched
// counts as no file.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Writes `text` to `path` whole or not at all: a new file beside it, renamed over it.
Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(path.parent_path().string() + ": " + error.message());
  // Built piece by piece: GCC 12 warns about "." + a string at -O3 (bug 105329) where nothing
  // is wrong.
  std::string name = path.filename().string();
  // "app.desktop" becomes ".app.desktop.new" in the same folder, which keeps the rename within one
  // folder and the unfinished file without the .desktop ending.
  name.insert(name.begin(), '.');
  name += ".new";
  const std::filesystem::path temporary = path.parent_path() / name;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered text may fail only when it is flushed, so this has to come before the test of the
    // stream. The enclosing block then closes the file before the rename.
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return fail(temporary.string() + ": cannot be written");
    }
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    // A second error code, because remove() would overwrite the rename's error that the message
    // below reports.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail(path.string() + ": " + error.message());
  }
  return {};
}

// A file that is already gone is no error here, as remove() reports one only for a real failure.
Result<void> remove_file(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) return fail(path.string() + ": " + error.message());
  return {};
}

// The keys of the entries the program writes, and of the plain ones that only hide another: an
// entry with no other key carries nothing of the user's that removing it would lose.
const std::set<std::string> kOwnKeys = {"Type",    "Name",       "Comment",  "Exec",
                                        "TryExec", "Icon",       "Terminal", "StartupNotify",
                                        kHidden,   kGnomeEnabled};

// Decides whether set() may delete or rewrite the user's file as a whole. Only keys and groups are
// judged, not values: a single "Name[de]" or a second group makes the answer false.
bool only_own_keys(const std::string& text) {
  const Shape shape = shape_of(text);
  if (shape.other_groups) return false;
  for (const std::string& key : shape.keys) {
    if (!kOwnKeys.contains(key)) return false;
  }
  return true;
}

}  // namespace

// Null stands for an unset variable. When neither home path is absolute, `user` stays empty, and
// read() and set() fail on that.
AutostartDirs autostart_dirs(const char* config_home, const char* home, const char* config_dirs) {
  AutostartDirs dirs;
  if (config_home != nullptr && config_home[0] == '/') {
    dirs.user = std::filesystem::path(config_home) / "autostart";
  } else if (home != nullptr && home[0] == '/') {
    dirs.user = std::filesystem::path(home) / ".config" / "autostart";
  }
  std::string_view rest =
      config_dirs != nullptr && config_dirs[0] != '\0' ? config_dirs : "/etc/xdg";
  // The order is kept, since system_file() takes the first match: "/a:rel::/b" gives /a/autostart
  // and /b/autostart, with the relative and the empty piece dropped.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) dirs.system.push_back(std::filesystem::path(dir) / "autostart");
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return dirs;
}

std::string desktop_entry_value(const std::string& text, const std::string& key) {
  bool in_entry = false;
  std::string value;
  for (const std::string& line : split_lines(text)) {
    if (is_group_header(line)) {
      in_entry = trimmed(line) == kGroup;
      continue;
    }
    if (!in_entry || key_of(line) != key) continue;
    // The last one counts, as where a key is given twice.
    value = trimmed(std::string_view(line).substr(line.find('=') + 1));
  }
  return value;
}

// Copies the lines to `out` and swaps in the new one on the way. Setting Hidden to true in
// "[Desktop Entry]", "Type=Application", "", "[X]" leaves insert_at at 2, so the line lands before
// the blank one and stays inside its group.
std::string with_desktop_entry_value(const std::string& text, const std::string& key,
                                     const std::string& value) {
  const std::string wanted = key + "=" + value;
  std::vector<std::string> lines = split_lines(text);
  std::vector<std::string> out;
  bool in_entry = false;
  bool seen_entry = false;
  bool written = false;
  // Where the line goes when the group has none: after its last entry line.
  std::size_t insert_at = std::string::npos;
  for (const std::string& line : lines) {
    if (is_group_header(line)) {
      in_entry = trimmed(line) == kGroup;
      if (in_entry) {
        seen_entry = true;
        out.push_back(line);
        // Set at the header already, so a group without entries still gets the line inside it.
        insert_at = out.size();
        continue;
      }
    } else if (in_entry && key_of(line) == key) {
      // The first line with the key is replaced where it stands and later ones are dropped, so no
      // old value can come last and count.
      if (!written) out.push_back(wanted);
      written = true;
      insert_at = out.size();
      continue;
    } else if (in_entry && !trimmed(line).empty()) {
      // Comments move the insertion point as entries do; blank lines fall through to the plain
      // copy and do not.
      out.push_back(line);
      insert_at = out.size();
      continue;
    }
    out.push_back(line);
  }
  if (!written) {
    if (!seen_entry) {
      // Placed at the top, ahead of whatever the text held, so the other groups keep their own
      // lines.
      out.insert(out.begin(), {std::string(kGroup), wanted});
    } else {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), wanted);
    }
  }
  std::string result;
  for (const std::string& line : out) result += line + "\n";
  return result;
}

// Two layers of escaping, applied in the reverse of the order a reader undoes them. The path
// /opt/my $app/run first becomes "/opt/my \$app/run" with its quotes, then "/opt/my \\$app/run" as
// the value.
Result<std::string> desktop_exec_argument(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.find_first_of("\n\r") != std::string::npos) {
    return fail("a path with a line break cannot be started from an autostart entry: " + text);
  }
  // The program's name may hold no '=' at all.
  if (text.find('=') != std::string::npos) {
    return fail("a path with '=' cannot be started from an autostart entry: " + text);
  }
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  std::string argument;
  const bool quoted = text.find_first_of(kReserved) != std::string::npos;
  for (const char c : text) {
    if (c == '%') {
      argument += "%%";  // not a field code
    } else if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      argument += '\\';
      argument += c;
    } else {
      argument += c;
    }
  }
  // The quotes go on after the loop, which would otherwise have escaped them as part of the path.
  if (quoted) argument = "\"" + argument + "\"";
  // The value's own escape comes on top: each backslash is written twice.
  std::string value;
  for (const char c : argument) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

XdgAutostart::XdgAutostart(AutostartDirs dirs, SignInStartOptions options)
    : dirs_(std::move(dirs)), options_(std::move(options)) {}

std::filesystem::path XdgAutostart::user_file() const {
  return dirs_.user / (options_.identifier + ".desktop");
}

// The first folder that has the file decides, even when that entry is turned off; later folders
// are not consulted.
std::filesystem::path XdgAutostart::system_file() const {
  for (const auto& dir : dirs_.system) {
    const std::filesystem::path file = dir / (options_.identifier + ".desktop");
    if (is_file(file)) return file;
  }
  return {};
}

// Each key written here has to be in kOwnKeys, or set() would stop taking the entry as plain and
// would edit it instead of removing it. A path that desktop_exec_argument() refuses fails the
// hidden form too.
Result<std::string> XdgAutostart::own_entry(bool hidden) const {
  auto exec = desktop_exec_argument(options_.executable);
  if (!exec) return std::unexpected(exec.error());
  std::string text = std::string(kGroup) + "\nType=Application\nName=" + options_.name +
                     "\nComment=" + options_.comment + "\nExec=" + *exec + "\nTerminal=false\n";
  if (hidden) text += std::string(kHidden) + "=true\n";
  return text;
}

Result<SignInStart> XdgAutostart::read() {
  if (dirs_.user.empty()) return fail("the user's configuration folder is unknown (no HOME)");
  std::filesystem::path counts = user_file();
  // The user's file replaces the system's as a whole, with no merging of keys, so only one of them
  // is read.
  if (!is_file(counts)) counts = system_file();
  if (counts.empty()) return SignInStart{false, false};
  auto text = read_text(counts);
  if (!text) return std::unexpected(text.error());
  return SignInStart{!turned_off(*text), false};
}

Result<void> XdgAutostart::set(bool on) {
  if (dirs_.user.empty()) return fail("the user's configuration folder is unknown (no HOME)");
  const std::filesystem::path mine = user_file();
  const std::filesystem::path system = system_file();
  // Whether the program would start if the user had no entry. It stays false without a system
  // entry, and one that cannot be read ends the call before anything changes.
  bool system_on = false;
  if (!system.empty()) {
    auto text = read_text(system);
    if (!text) return std::unexpected(text.error());
    system_on = !turned_off(*text);
  }
  if (is_file(mine)) {
    auto text = read_text(mine);
    if (!text) return std::unexpected(text.error());
    const bool plain = only_own_keys(*text);
    if (on) {
      // Once a plain entry is gone, the system's counts again.
      if (plain && system_on) return remove_file(mine);
      // Written anew rather than edited, which also brings Exec up to the current executable.
      if (plain) {
        auto entry = own_entry(false);
        if (!entry) return std::unexpected(entry.error());
        return write_text(mine, *entry);
      }
      // The user added something of their own, so only the switches change. The GNOME key is
      // touched only where it has a value, since an absent one turns nothing off.
      std::string edited = with_desktop_entry_value(*text, kHidden, "false");
      if (!desktop_entry_value(edited, kGnomeEnabled).empty()) {
        edited = with_desktop_entry_value(edited, kGnomeEnabled, "true");
      }
      return write_text(mine, edited);
    }
    // With nothing on beneath it, removing the entry is enough to be off; otherwise it must stay
    // and hide the system's.
    if (plain && !system_on) return remove_file(mine);
    if (turned_off(*text)) return {};
    return write_text(mine, with_desktop_entry_value(*text, kHidden, "true"));
  }
  // Without a user entry the system's state is the current one. Past this line the two differ: on
  // needs a visible entry, off needs a hidden one, hence own_entry(!on).
  if (on == system_on) return {};
  auto entry = own_entry(!on);
  if (!entry) return std::unexpected(entry.error());
  return write_text(mine, *entry);
}

// The environment is read once, here; the switch keeps these folders for its lifetime.
std::unique_ptr<SignInStartSwitch> make_sign_in_start_switch(SignInStartOptions options) {
  return std::make_unique<XdgAutostart>(
      autostart_dirs(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"),
                     std::getenv("XDG_CONFIG_DIRS")),
      std::move(options));
}

}  // namespace zivuzi::shell
