#include "update/update_cycle.hpp"

#include <system_error>

#include "common/format.hpp"
#include "common/log_time.hpp"
#include "shell/append_file.hpp"

namespace zivuzi::update {

std::string update_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
  std::string line = log_time(now);
  line += ' ';
  line += kUpdaterTag;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void run_update_cycle(const UpdateCycleDeps& deps) {
  const std::filesystem::path log_path = deps.data_dir / kLogFileName;
  const std::filesystem::path trigger_path = deps.data_dir / kTriggerFileName;
  auto log = [&](std::string_view message) {
    deps.files.append(log_path, update_log_line(deps.now(), message));
  };

  if (!deps.sleep(kStartDelay)) return;
  log(format(kCheckingMessage, deps.current_version));
  // A go-ahead given before this check is not an approval of what it finds.
  deps.files.remove(trigger_path);

  auto check = deps.obtain_updater();
  if (!check) return log(format(kUnavailableMessage, check.error().message));
  CheckResult found = (*check)();
  if (!found) return log(format(kCheckFailedMessage, found.error().message));
  if (!found->has_value()) return log(kUpToDateMessage);
  const UpdateDescription update = std::move(**found);
  log(format(kAvailableMessage, deps.current_version, update.version));
  if (deps.updated_by_package_manager) return log(format(kPackageManagerMessage, update.version));
  log(kWaitingMessage);

  do {
    if (!deps.sleep(kPollInterval)) return;
  } while (!deps.files.exists(trigger_path));
  deps.files.remove(trigger_path);
  log(kTriggeredMessage);

  if (auto installed = deps.install(update); !installed) {
    return log(format(kInstallFailedMessage, installed.error().message));
  }
  log(kInstalledMessage);
  deps.restart();
}

UpdateCycleFiles real_update_cycle_files() {
  UpdateCycleFiles files;
  files.exists = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  };
  files.remove = [](const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
  };
  files.append = [](const std::filesystem::path& path, std::string_view line) {
    if (auto file = shell::AppendFile::open(path)) (void)file->write(line);
  };
  return files;
}

}  // namespace zivuzi::update
