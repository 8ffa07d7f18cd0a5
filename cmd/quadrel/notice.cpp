/*
 * Puts a message box over one of two title screens and gives that screen back when it closes. The
 * constructor pairs each screen with a ready overlay; Show picks the pair whose screen is the
 * root, and Dismiss makes that screen the root again.
 */
#include "cmd/quadrel/notice.h"

#include <utility>

#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title.h"
#include "cmd/quadrel/title_menu.h"
#include "toolkit/application.h"

namespace quadrel::client {

NoticeBox::NoticeBox(Gui& gui) : gui_(gui) {
  modal_ = std::make_shared<toolkit::Modal>();
  modal_->AddButtons({"OK"});
  modal_->SetDoneFunc([this](int, const std::string&) { Dismiss(); });
  // The screen under it goes on being drawn (the list fills in behind the notice).
  for (const toolkit::PrimitivePtr& base : {toolkit::PrimitivePtr(gui.title_menu->Frame()),
                                            toolkit::PrimitivePtr(gui.game_list->Frame())}) {
    auto overlay = std::make_shared<toolkit::Overlay>(base, modal_);
    overlay->ShowTop(true);
    layers_.push_back({base, std::move(overlay)});
  }
}

void NoticeBox::Show(std::string text) {
  text_ = std::move(text);
  modal_->SetText(text_);
  // With a notice already up the root is an overlay, which matches no base, so the earlier choice
  // is kept. Otherwise an unknown root falls back to layer 0, the title menu.
  if (!showing_) {
    const toolkit::PrimitivePtr root = gui_.app->GetRoot();
    shown_ = 0;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      if (layers_[i].base == root) shown_ = i;
    }
  }
  showing_ = true;
  gui_.app->SetRoot(layers_[shown_].overlay, true);
}

void NoticeBox::Dismiss() {
  if (!showing_) return;
  showing_ = false;
  gui_.app->SetRoot(layers_[shown_].base, true);
  updateTitle(gui_);
}

// With the flag cleared, a later Dismiss returns early and leaves the new root alone.
void NoticeBox::Forget() { showing_ = false; }

std::optional<term::KeyEvent> NoticeBox::HandleKey(const term::KeyEvent& ev) {
  if (ev.key == term::kKeyEnter || ev.key == term::kKeyEsc ||
      (ev.key == term::kKeyRune && ev.rune == U' '))
    Dismiss();
  return std::nullopt;
}

}  // namespace quadrel::client
