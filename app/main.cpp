// The program's entry point: assembles the context, the shell and the single instance, then
// hands the main thread to the event loop for the rest of the process.

#include <filesystem>
#include <iostream>
#include <memory>

#include "app/bridge_commands.hpp"
#include "app/command_options.hpp"
#include "app/run_events.hpp"
#include "app/service.hpp"
#include "app/startup.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "config/installer_kind.hpp"
#include "shell/app_shell.hpp"
#include "shell/console.hpp"
#include "shell/paths.hpp"
#include "shell/platform.hpp"
#include "shell/service_install.hpp"
#include "shell/single_instance.hpp"
#include "shell/url_opener.hpp"
#include "update/updater.hpp"
#include "zivuzi/app_data_dir.hpp"
#include "zivuzi/child_slot.hpp"
#include "zivuzi/launch.hpp"

namespace {

[[noreturn]] void fail_start(std::string_view text, const zivuzi::Error& error, int status) {
  std::cerr << text << error.message << std::endl;
  zivuzi::shell::end_process(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zivuzi;

  // `--version` and `--help` are answered before anything starts or is handed over.
  std::vector<std::string> args = shell::command_line_args(argc, argv);
  const app::Request request = app::requested(args);
  if (request == app::Request::kStatus || request == app::Request::kRestartServer) {
    const auto print = [](const std::string& line) { shell::print_to_console(line + "\n"); };
    const app::BridgeAddresses addresses = app::bridge_addresses();
    shell::end_process(request == app::Request::kStatus
                           ? app::status_command(addresses, print)
                           : app::restart_server_command(addresses, print));
  }
  if (request == app::Request::kConfigureService) {
    const auto configured = shell::configure_installed_service();
    if (!configured) std::cerr << configured.error().message << std::endl;
    shell::end_process(configured ? 0 : 1);
  }
  if (request == app::Request::kService) {
    auto context = config::AppContext::create();
    if (!context) fail_start(app::kContextFailedText, context.error(), app::kAssemblyFailedStatus);
    shell::end_process(app::run_service(*context));
  }
  if (request != app::Request::kRun) {
    if (request == app::Request::kVersion) {
      shell::print_to_console(
          app::version_answer(build::kVersion, shell::build_platform(), config::kInstallerKind));
    } else {
      const std::string program = shell::path_to_text(
          std::filesystem::path(std::u8string(args[0].begin(), args[0].end())).filename());
      const std::string log = server::log_path_text(server::app_data_dir(shell::user_data_root()));
      shell::print_to_console(app::help_answer(program, log));
    }
    shell::end_process(0);
  }

  // The one piece of state the handlers share, before anything else exists.
  auto slot = std::make_shared<server::ChildSlot>();

  auto context = config::AppContext::create();
  if (!context) fail_start(app::kContextFailedText, context.error(), app::kAssemblyFailedStatus);

  // Building the application: the updater's settings are checked here, and a second launch
  // hands over to the running instance and ends before any tray or server exists.
  auto updater_settings = update::read_updater_settings(*context);
  if (!updater_settings) {
    fail_start(app::kBuildFailedText, updater_settings.error(), app::kAssemblyFailedStatus);
  }
  auto made = shell::make_app_shell({args});
  if (!made) fail_start(app::kBuildFailedText, made.error(), app::kAssemblyFailedStatus);
  shell::AppShell& app_shell = **made;
  auto claim = shell::claim_single_instance(app_shell, context->identifier(), args,
                                            [](const shell::SecondLaunch& launch) {
                                              app::handle_second_launch(launch, shell::open_url);
                                            });
  if (!claim) fail_start(app::kBuildFailedText, claim.error(), app::kAssemblyFailedStatus);
  if (claim->outcome == shell::InstanceClaim::Outcome::kHandedOver) {
    shell::print_to_console(app::kHandedOverText);
    app_shell.cleanup_before_exit();
    shell::end_process(0);
  }

  const app::Startup startup{app_shell, *context, slot, std::move(*updater_settings), args};
  const int code = app_shell.run([&](shell::RunEvent& event) {
    if (std::holds_alternative<shell::ReadyEvent>(event)) {
      if (auto started = app::run_startup_hook(startup); !started) {
        fail_start(app::kSetupFailedText, started.error(), app::kSetupFailedStatus);
      }
      return;
    }
    app::handle_run_event(event, *slot);
  });
  // Reached only when the loop ended and no restart took over; background threads may still
  // run, so the process ends without tearing anything down.
  shell::end_process(code);
}
