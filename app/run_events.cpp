#include "app/run_events.hpp"

#include "tray/menu_handler.hpp"

namespace zivuzi::app {

void handle_run_event(shell::RunEvent& event, server::ChildSlot& slot) {
  if (auto* request = std::get_if<shell::ExitRequestedEvent>(&event)) {
    // With no window, the program lives in the tray until Quit.
    request->prevent_exit = true;
  } else if (std::holds_alternative<shell::ExitEvent>(event)) {
    slot.close_and_stop();
  }
}

void handle_second_launch(const shell::SecondLaunch&, const UrlOpener& open_url) {
  (void)open_url(std::string(tray::kLocalPageUrl));
}

}  // namespace zivuzi::app
