/*
 * Assembles what an update cycle needs and runs the cycle on a detached thread. update_cycle_deps
 * binds the feed check, the install, the clocks and the waits into one set of functions; the
 * caller may replace some of them before handing the set to start_cycle_thread. That adds the two
 * values drawn from the installation id, then enters the cycle.
 */
#include "app/update_wiring.hpp"

#include <thread>
#include <utility>

#include "common/format.hpp"
#include "config/data_files.hpp"
#include "config/installer_kind.hpp"
#include "shell/boot_clock.hpp"
#include "shell/http_client.hpp"
#include "shell/paths.hpp"
#include "update/install.hpp"
#include "update/installation_id.hpp"
#include "update/release_check.hpp"
#include "update/rollout.hpp"

namespace zivuzi::app {
namespace {

// When the data folder cannot keep the installation id: the run goes on with one of its own.
constexpr std::string_view kInstallationIdNotKeptMessage =
    "The installation id could not be kept ({}); this run uses a new one of its own";

}  // namespace

// Goes by the installer kind alone: the administrator's policy is a separate question, which
// run_startup_hook asks before it starts a cycle.
bool service_checks_for_updates() { return config::kInstallerKind == "msi"; }

update::UpdateCycleDeps update_cycle_deps(const config::AppContext& context,
                                          update::UpdaterSettings settings,
                                          std::vector<std::string> args,
                                          std::filesystem::path data_dir,
                                          std::shared_ptr<update::CheckRequests> requests,
                                          std::shared_ptr<update::GoAhead> go_ahead,
                                          std::function<void()> before_exit) {
  update::UpdateCycleDeps deps;
  deps.data_dir = std::move(data_dir);
  deps.current_version = std::string(context.version_text());
  deps.updated_by_package_manager = config::updated_by_package_manager(config::kInstallerKind);
  // What a busy feed asked for at the last check; written and read on the cycle's thread.
  auto feed_wait = std::make_shared<std::optional<std::chrono::seconds>>();
  // Reading the wait also clears it, so one answer of the feed counts once: after a stored 120
  // seconds, the first call gives 120 and the next gives nothing until a check stores another.
  deps.feed_wait = [feed_wait] { return std::exchange(*feed_wait, std::nullopt); };
  // `context` is held by reference and used when the cycle asks for the updater, so it must
  // outlive the detached thread; the settings and arguments are owned copies.
  deps.obtain_updater = [&context, settings = std::move(settings), args = std::move(args),
                         before_exit = std::move(before_exit),
                         feed_wait]() -> Result<std::function<update::CheckResult()>> {
    auto updater = update::obtain_updater(settings, context.package_details(),
                                          shell::executable_path(), args, before_exit);
    if (!updater) return std::unexpected(updater.error());
    // The check shares `feed_wait` with the reader above, which keeps the pointer passed to
    // check_for_update valid for as long as either function exists.
    return [updater = std::move(*updater), feed_wait] {
      return update::check_for_update(updater, shell::make_http_client, update::kMaxManifestBytes,
                                      feed_wait.get());
    };
  };
  deps.install = [](const update::UpdateDescription& found) {
    return update::download_and_install(
        found, [](std::size_t, std::optional<std::uint64_t>) {}, [] {},
        update::default_install_environment());
  };
  // Does nothing unless the caller sets its own, as the tray does with the shell's restart
  // request; that has to happen before start_cycle_thread takes the set.
  deps.restart = [] {};
  deps.now = [] { return std::chrono::system_clock::now(); };
  deps.since_boot = [] { return shell::time_since_boot(); };
  deps.sleep = [requests](std::chrono::milliseconds duration) { return requests->sleep(duration); };
  deps.take_check_request = [requests] { return requests->take(); };
  deps.go_ahead = std::move(go_ahead);
  deps.files = update::real_update_cycle_files();
  return deps;
}

void start_cycle_thread(update::UpdateCycleDeps deps) {
  // The thread owns the whole set, because the caller returns at once and nobody joins it;
  // `mutable` lets it fill in the remaining members.
  std::thread([deps = std::move(deps)]() mutable {
    // The installation id is read (or made) here, off the main thread; it stays on this machine.
    const auto loaded = update::load_installation_id(deps.data_dir);
    if (loaded.not_kept) {
      const auto when = deps.now();
      deps.files.append(deps.data_dir / config::kLogFileName, when,
                        update::update_log_line(
                            when, format(kInstallationIdNotKeptMessage, loaded.not_kept->message)));
    }
    // Both values come from the same id and must be set before run_update_cycle, which receives
    // the finished set.
    deps.rollout_place = [id = loaded.id](std::string_view version) {
      return update::rollout_place(id, version);
    };
    deps.check_offset = update::check_offset(loaded.id);
    update::run_update_cycle(deps);
  }).detach();
}

}  // namespace zivuzi::app
