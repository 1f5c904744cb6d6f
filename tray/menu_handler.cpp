#include "tray/menu_handler.hpp"

#include <fstream>

#include "config/data_files.hpp"
#include "tray/menu_model.hpp"

namespace zivuzi::tray {

MenuHandler::MenuHandler(std::filesystem::path data_dir, std::string dashboard_url,
                         MenuActions actions)
    : data_dir_(std::move(data_dir)),
      dashboard_url_(std::move(dashboard_url)),
      actions_(std::move(actions)) {}

void MenuHandler::operator()(std::string_view id) const {
  if (id == kOpenZivuziId) {
    actions_.open_url(std::string(kLocalPageUrl));
  } else if (id == kOpenDashboardId) {
    actions_.open_url(dashboard_url_);
  } else if (id == kShowLogId) {
    if (!actions_.open_file) return;
    std::error_code ignored;
    std::filesystem::path log = data_dir_ / config::kLogFileName;
    // The folder left empty when it could not be found: the log is where the program writes it.
    if (std::filesystem::path whole = std::filesystem::absolute(log, ignored); !ignored) {
      log = std::move(whole);
    }
    actions_.open_file(log);
  } else if (id == kRestartServerId) {
    if (actions_.restart_server) actions_.restart_server();
  } else if (id == kStartAtSignInId) {
    if (actions_.toggle_start_at_sign_in) actions_.toggle_start_at_sign_in();
  } else if (id == kCheckUpdatesId) {
    write_update_trigger(data_dir_);
    if (actions_.update_check_requested) actions_.update_check_requested();
  } else if (id == kQuitId) {
    actions_.stop_server();
    // The process ends right after; without this a desktop could keep showing a dead icon.
    actions_.remove_tray();
    actions_.end_process(0);
  }
}

void write_update_trigger(const std::filesystem::path& data_dir) {
  std::ofstream file(data_dir / config::kUpdateTriggerFileName, std::ios::binary | std::ios::trunc);
  file << kUpdateTriggerContent;
}

}  // namespace zivuzi::tray
