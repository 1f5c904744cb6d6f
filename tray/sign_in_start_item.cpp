/*
 * Both refresh() and toggle() start from a fresh read of the switch; shown_ keeps the state last
 * shown and stands in when a read fails.
 */
#include "tray/sign_in_start_item.hpp"

#include <utility>

#include "common/format.hpp"

namespace zivuzi::tray {

SignInStartItem::SignInStartItem(std::shared_ptr<shell::SignInStartSwitch> on_off, Outputs outputs)
    : switch_(std::move(on_off)), outputs_(std::move(outputs)) {}

shell::SignInStart SignInStartItem::read_now() {
  auto state = switch_->read();
  if (!state) {
    // The flag is never reset, so after the first failure later ones stay silent, even with good
    // reads in between.
    if (!std::exchange(unreadable_told_, true)) {
      outputs_.log(format(kSignInStartUnreadable, state.error().message));
    }
    return shown_;
  }
  return *state;
}

void SignInStartItem::attach(std::shared_ptr<shell::MenuItem> item) { item_ = std::move(item); }

void SignInStartItem::show(const shell::SignInStart& state) {
  shown_ = state;
  // Before attach() the state is still kept, as the fallback for a failed read.
  if (!item_) return;
  (void)item_->set_checked(state.on);
  (void)item_->set_enabled(!state.administrator_decides);
}

void SignInStartItem::refresh() { show(read_now()); }

void SignInStartItem::toggle() {
  const shell::SignInStart now = read_now();
  if (now.administrator_decides) {
    show(now);
    return;
  }
  const bool wanted = !now.on;
  if (auto changed = switch_->set(wanted); !changed) {
    const std::string text =
        format(kSignInStartNotChangedText, wanted ? "on" : "off", changed.error().message);
    outputs_.log("[zivuzi-shell] " + text);
    outputs_.notify(std::string(kSignInStartNotChangedTitle), text);
  }
  // Reads again instead of showing `wanted`, since set() may have failed.
  show(read_now());
}

}  // namespace zivuzi::tray
