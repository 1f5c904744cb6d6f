#include "app/command_options.hpp"

#include <utility>

#include "common/format.hpp"
#include "tray/menu_handler.hpp"

namespace zivuzi::app {

namespace {

constexpr std::string_view kVersionOption = "--version";
constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kStatusOption = "--status";
constexpr std::string_view kRestartServerOption = "--restart-server";
constexpr std::string_view kServiceOption = "--service";
constexpr std::string_view kConfigureServiceOption = "--configure-service";

constexpr std::pair<std::string_view, Request> kOptions[] = {
    {kVersionOption, Request::kVersion}, {kHelpOption, Request::kHelp},
    {kStatusOption, Request::kStatus},   {kRestartServerOption, Request::kRestartServer},
    {kServiceOption, Request::kService}, {kConfigureServiceOption, Request::kConfigureService},
};

constexpr std::string_view kUsage =
    "Usage: {} [--help | --version | --status | --restart-server | --service]\n"
    "\n"
    "Kestrova Zivuzi keeps the local 3D-printer bridge server running for you and shows in the\n"
    "tray whether it runs; its menu opens the bridge's page ({}) and the dashboard.\n"
    "Starting it while it runs opens the bridge's page through the copy that runs. While the\n"
    "system service kestrova-zivuzi runs the bridge for the machine, the tray shows the\n"
    "service's bridge and starts no server of its own.\n"
    "\n"
    "  --help            show this text and end\n"
    "  --version         show the version and end\n"
    "  --status          print the bridge's state in one line (of the service, else of your own\n"
    "                    copy) and end: status 0 when it is Running, 3 otherwise\n"
    "  --restart-server  restart the bridge server now and end: status 4 when you may not (the\n"
    "                    service takes it from root and the group kestrova-zivuzi only), 3\n"
    "                    when no bridge runs\n"
    "  --service         run as the system service, as systemd starts it\n"
    "\n"
    "Log: {}\n";

}  // namespace

Request requested(const std::vector<std::string>& args) {
  if (args.size() < 2) return Request::kRun;
  for (auto arg = args.begin() + 1; arg != args.end(); ++arg) {
    for (const auto& [option, request] : kOptions) {
      if (*arg == option) return request;
    }
  }
  return Request::kRun;
}

std::string version_answer(std::string_view version, std::string_view platform,
                           std::string_view installer_kind) {
  return format("Kestrova Zivuzi {} ({}, {})\n", version, platform, installer_kind);
}

std::string help_answer(std::string_view program, std::string_view log_path) {
  return format(kUsage, program, tray::kLocalPageUrl, log_path);
}

}  // namespace zivuzi::app
