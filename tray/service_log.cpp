#include "tray/service_log.hpp"

#include <fstream>

#include "common/format.hpp"
#include "shell/paths.hpp"

namespace zivuzi::tray {

void show_service_log(const std::filesystem::path& log, std::string_view readers,
                      const std::function<void(const std::filesystem::path&)>& open_file,
                      const std::function<void(std::string title, std::string text)>& notify) {
  // The operating system's word on this user's right, asked the one sure way: opening the file.
  if (std::ifstream(log, std::ios::binary).is_open()) {
    open_file(log);
    return;
  }
  notify(std::string(kServiceLogTitle), format(kServiceLogText, shell::path_to_text(log), readers));
}

}  // namespace zivuzi::tray
