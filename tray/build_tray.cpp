#include "tray/build_tray.hpp"

#include "tray/menu_model.hpp"

namespace zivuzi::tray {

Result<TrayItems> build_tray(shell::AppShell& shell, shell::TrayStateImages images,
                             shell::MenuHandler on_menu, const shell::SignInStart& sign_in,
                             std::function<void()> on_menu_opening) {
  shell::TraySpec spec{std::move(images),  menu_entries(sign_in),       std::string(kTooltip),
                       std::move(on_menu), shell::TrayState::kStarting, std::move(on_menu_opening)};
  auto items = shell.create_tray(std::move(spec));
  if (!items) return std::unexpected(items.error());
  const auto entry = [&](std::size_t index) -> std::shared_ptr<shell::MenuItem> {
    return index < items->size() ? (*items)[index] : nullptr;
  };
  TrayItems built{entry(kStatusIndex), entry(kRestartServerIndex), entry(kStartAtSignInIndex)};
  if (!built.status || !built.restart_server || !built.start_at_sign_in) {
    return fail("the tray lacks entries of its menu");
  }
  return built;
}

}  // namespace zivuzi::tray
