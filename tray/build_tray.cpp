#include "tray/build_tray.hpp"

#include "tray/menu_model.hpp"

namespace zivuzi::tray {

Result<std::shared_ptr<shell::MenuItem>> build_tray(shell::AppShell& shell,
                                                    shell::TrayStateImages images,
                                                    shell::MenuHandler on_menu) {
  shell::TraySpec spec{std::move(images), menu_entries(), std::string(kTooltip), std::move(on_menu),
                       shell::TrayState::kStarting};
  auto items = shell.create_tray(std::move(spec));
  if (!items) return std::unexpected(items.error());
  if (items->size() <= kStatusIndex || (*items)[kStatusIndex] == nullptr) {
    return fail("the tray has no status entry");
  }
  return (*items)[kStatusIndex];
}

}  // namespace zivuzi::tray
