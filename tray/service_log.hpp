#pragma once
// Show Log in a window onto the service: the service's log, for those who may read it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zivuzi::tray {

// The notification when this user may not read the service's log; the log's place and who may
// read it fill the text.
inline constexpr std::string_view kServiceLogTitle = "The service's log";
inline constexpr std::string_view kServiceLogText =
    "The service keeps its log in {}; {} may read it.";

// Opens `log` with `open_file` when this user can read it; otherwise (no right to it, or no such
// file yet) tells with `notify` where it is and that `readers` may read it.
void show_service_log(const std::filesystem::path& log, std::string_view readers,
                      const std::function<void(const std::filesystem::path&)>& open_file,
                      const std::function<void(std::string title, std::string text)>& notify);

}  // namespace zivuzi::tray
