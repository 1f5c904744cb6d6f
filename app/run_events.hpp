#pragma once
// The program's exit handler and second-launch handler.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/app_shell.hpp"
#include "shell/single_instance.hpp"
#include "zivuzi/child_slot.hpp"

namespace zivuzi::app {

// Acts on two run events: an exit request is refused (the shell lets its own restart through
// anyway), and when the loop ends the slot is closed and its server stopped (asked, then forced).
// Every other event is left alone. Main thread.
void handle_run_event(shell::RunEvent& event, server::ChildSlot& slot);

using UrlOpener = std::function<Result<void>(const std::string& url)>;

// A later launch of the program: whatever it handed over, the server's local page is opened;
// an error of the opener is ignored. Main thread.
void handle_second_launch(const shell::SecondLaunch& launch, const UrlOpener& open_url);

// What a later launch says on its terminal before it ends.
inline constexpr std::string_view kHandedOverText =
    "Kestrova Zivuzi is already running for this user: the running copy opens "
    "http://localhost:9876.\n";

}  // namespace zivuzi::app
