/*
 * Asks before quitting by making an overlay of question and title the application's root. Shortcut
 * keys answer at once in HandleKey, while Enter, Tab and arrows pass on to the box, whose callback
 * also ends in Answer. That requests shutdown or restores the title's root.
 */
#include "cmd/quadrel/quit_confirm.h"

#include <string>
#include <utility>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title.h"

namespace quadrel::client {

QuitConfirm::QuitConfirm(Gui& gui, toolkit::PrimitivePtr base) : gui_(gui), base_(base) {
  modal_ = std::make_shared<toolkit::Modal>();
  modal_->SetText(std::string(kQuitQuestion));
  modal_->AddButtons({"Cancel", "Quit"});
  // Index 1 is "Quit", by the order given to AddButtons.
  modal_->SetDoneFunc([this](int index, const std::string&) { Answer(index == 1); });
  // The title goes on moving under the question.
  root_ = std::make_shared<toolkit::Overlay>(std::move(base), modal_);
  root_->ShowTop(true);
}

void QuitConfirm::Open() {
  open_ = true;
  gui_.app->SetRoot(root_, true);
}

// The flag alone is not enough: another screen's SetRoot leaves it true.
bool QuitConfirm::IsOpen() const { return open_ && gui_.app->GetRoot() == root_; }

std::optional<term::KeyEvent> QuitConfirm::HandleKey(const term::KeyEvent& ev) {
  // Zero for a non-character key, so only typed characters can match y or n.
  const char32_t r = ev.key == term::kKeyRune ? ev.rune : 0;
  if (ev.key == term::kKeyEsc || r == U'n' || r == U'N') {
    Answer(false);
  } else if (r == U'y' || r == U'Y') {
    Answer(true);
  } else if (ev.key == term::kKeyRight || ev.key == term::kKeyDown) {
    return term::KeyEvent{term::kKeyTab, 0, term::kModNone};
  } else if (ev.key == term::kKeyLeft || ev.key == term::kKeyUp) {
    return term::KeyEvent{term::kKeyBacktab, 0, term::kModNone};
  } else if (ev.key == term::kKeyEnter || ev.key == term::kKeyTab || ev.key == term::kKeyBacktab) {
    return ev;
  }
  // Other keys, such as j, stop here.
  return std::nullopt;
}

void QuitConfirm::Answer(bool quit) {
  open_ = false;
  if (quit) {
    gui_.state.RequestShutdown();
    return;
  }
  gui_.app->SetRoot(base_, true);
  updateTitle(gui_);
}

}  // namespace quadrel::client
