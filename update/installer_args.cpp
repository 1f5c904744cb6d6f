/*
 * Builds the text after the program name for the two installer families, plus the program to run
 * for an MSI. Both builders put the switches for the install mode first and the current arguments
 * last, passing each argument through the escaping of their own family, since the two treat quotes
 * differently.
 */
#include "update/installer_args.hpp"

#include <vector>

namespace zivuzi::update {
namespace {

std::vector<std::string_view> nsis_switches(InstallMode mode) {
  switch (mode) {
    case InstallMode::kPassive:
      return {"/P", "/R"};
    case InstallMode::kBasicUi:
      return {};
    case InstallMode::kQuiet:
      return {"/S", "/R"};
  }
  // Reached only for a value outside the enumerators; such a mode gets no switches here, but
  // "/passive" in msiexec_switch.
  return {};
}

std::string_view msiexec_switch(InstallMode mode) {
  switch (mode) {
    case InstallMode::kPassive:
      return "/passive";
    case InstallMode::kBasicUi:
      return "/qb+";
    case InstallMode::kQuiet:
      return "/quiet";
  }
  return "/passive";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string escape_nsis_argument(std::string_view argument) {
  const bool enclose = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  // Backslashes are held back until the next character shows whether they must be doubled: a\"b
  // has one before the quote, so 2 * 1 + 1 = 3 are written, then the quote.
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(enclose ? backslashes * 2 : backslashes, '\\');
  if (enclose) out += '"';
  return out;
}

std::string escape_msi_argument(std::string_view argument) {
  if (argument.empty()) return "\"\"\"\"";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  std::string text(argument);
  // Must come before the wrapping below, whose own quotes are not to be multiplied. With both
  // steps, say "hi" becomes ""say """"hi"""""".
  replace_all(text, "\"", "\"\"\"\"");
  const auto equals = text.find('=');
  if (text.starts_with('-') && equals != std::string::npos) {
    return text.substr(0, equals) + "=\"\"" + text.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + text + "\"\"";
}

std::string nsis_arguments(InstallMode mode, std::span<const std::string> current_args) {
  std::vector<std::string> items;
  for (const auto s : nsis_switches(mode)) items.emplace_back(s);
  items.emplace_back("/UPDATE");
  items.emplace_back("/ARGS");
  // Starting at 1 skips the program's own name and also copes with an empty list.
  for (std::size_t i = 1; i < current_args.size(); ++i) {
    items.push_back(escape_nsis_argument(current_args[i]));
  }
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

std::string msi_arguments(InstallMode mode, const std::string& installer_path,
                          std::span<const std::string> current_args) {
  std::string launch_args;
  for (std::size_t i = 1; i < current_args.size(); ++i) {
    if (i > 1) launch_args += ' ';
    launch_args += escape_msi_argument(current_args[i]);
  }
  std::string text = "/i \"" + installer_path + "\" ";
  text += msiexec_switch(mode);
  // The arguments sit inside a quoted property value, where two double quotes stand for one; this
  // is why escape_msi_argument writes them in pairs.
  text += " /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"" + launch_args + "\"";
  return text;
}

std::string msiexec_program(const std::optional<std::string>& system_root) {
  if (!system_root) return "msiexec.exe";
  return *system_root + "\\System32\\msiexec.exe";
}

}  // namespace zivuzi::update
