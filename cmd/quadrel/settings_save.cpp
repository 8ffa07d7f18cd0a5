/*
 * A save ends in one of two screens, and the message decides which: SaveAndReturn collects at most
 * one from the store's write. With none, the settings menu follows. Otherwise the modal becomes
 * the application's root, and from then on Showing is true until OK or HandleKey's Escape leads to
 * the same menu.
 */
#include "cmd/quadrel/settings_save.h"

#include <string>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title_menu.h"
#include "toolkit/application.h"
#include "toolkit/markup.h"

namespace quadrel::client {

SettingsSave::SettingsSave(Gui& gui) : gui_(gui), modal_(std::make_shared<toolkit::Modal>()) {
  modal_->AddButtons({"OK"});
  // The callback keeps this, so the object must stay at its address for as long as the modal can
  // be used.
  modal_->SetDoneFunc([this](int, const std::string&) { gui_.title_menu->ShowSettingsMenu(); });
}

void SettingsSave::SaveAndReturn() {
  ClientState& state = gui_.state;
  std::string message;
  auto store = state.ConfigStore();
  auto config = state.Config();
  if (store && config) {
    auto written = store->Write(*config, state.Nickname());
    if (!written)
      message = "The settings apply, but the configuration file could not be written: " +
                written.error().What();
    else if (!written->notice.empty())
      message = written->notice;
  }
  // Also empty when there is no store or no configuration: nothing is written then and the menu
  // follows.
  if (message.empty()) {
    gui_.title_menu->ShowSettingsMenu();
    return;
  }
  modal_->SetText(toolkit::Escape(message));
  gui_.app->SetRoot(modal_, true);
}

bool SettingsSave::Showing() const { return gui_.app->GetRoot() == modal_; }

std::optional<term::KeyEvent> SettingsSave::HandleKey(const term::KeyEvent& ev) {
  if (ev.key == term::kKeyEsc) {
    gui_.title_menu->ShowSettingsMenu();
    return std::nullopt;
  }
  return ev;  // Enter reaches the OK button; Ctrl-C the application
}

}  // namespace quadrel::client
