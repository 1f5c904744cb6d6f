#include "app/command_options.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "tray/menu_handler.hpp"

namespace zivuzi::app {

namespace {

constexpr std::string_view kVersionOption = "--version";
constexpr std::string_view kHelpOption = "--help";

constexpr std::string_view kUsage =
    "Usage: {} [--help | --version]\n"
    "\n"
    "Kestrova Zivuzi keeps the local 3D-printer bridge server running for you and shows in the\n"
    "tray whether it runs; its menu opens the bridge's page ({}) and the dashboard.\n"
    "It takes no options. Starting it while it runs opens the bridge's page through the copy\n"
    "that runs.\n"
    "\n"
    "  --help     show this text and end\n"
    "  --version  show the version and end\n"
    "\n"
    "Log: {}\n";

}  // namespace

Request requested(const std::vector<std::string>& args) {
  const auto asks = [](const std::string& arg) {
    return arg == kVersionOption || arg == kHelpOption;
  };
  if (args.size() < 2) return Request::kRun;
  const auto found = std::find_if(args.begin() + 1, args.end(), asks);
  if (found == args.end()) return Request::kRun;
  return *found == kVersionOption ? Request::kVersion : Request::kHelp;
}

std::string version_answer(std::string_view version, std::string_view platform,
                           std::string_view installer_kind) {
  return format("Kestrova Zivuzi {} ({}, {})\n", version, platform, installer_kind);
}

std::string help_answer(std::string_view program, std::string_view log_path) {
  return format(kUsage, program, tray::kLocalPageUrl, log_path);
}

}  // namespace zivuzi::app
