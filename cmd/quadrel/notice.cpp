#include "cmd/quadrel/notice.h"

#include <utility>

#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title.h"
#include "toolkit/application.h"
#include "toolkit/box.h"

namespace quadrel::client {

// The screen under the notice, drawn first and whole, and the notice's box over it; keys and
// clicks go to the box.
class NoticeLayer : public toolkit::Box {
 public:
  NoticeLayer(std::shared_ptr<toolkit::Modal> modal) : modal_(std::move(modal)) {}

  void SetBase(toolkit::PrimitivePtr base) { base_ = std::move(base); }
  const toolkit::PrimitivePtr& Base() const { return base_; }

  void SetRect(int x, int y, int width, int height) override {
    toolkit::Box::SetRect(x, y, width, height);
    if (base_) base_->SetRect(x, y, width, height);
  }
  void Draw(term::Screen& screen) override {
    if (base_) base_->Draw(screen);
    modal_->Draw(screen);
  }
  void Focus(const toolkit::SetFocusFn& delegate) override { delegate(modal_); }
  bool HasFocus() const override { return modal_->HasFocus(); }
  std::vector<toolkit::PrimitivePtr> GetChildren() const override { return {modal_}; }

 private:
  std::shared_ptr<toolkit::Modal> modal_;
  toolkit::PrimitivePtr base_;
};

NoticeBox::NoticeBox(Gui& gui) : gui_(gui) {
  modal_ = std::make_shared<toolkit::Modal>();
  modal_->AddButtons({"OK"});
  modal_->SetDoneFunc([this](int, const std::string&) { Dismiss(); });
  layer_ = std::make_shared<NoticeLayer>(modal_);
}

NoticeBox::~NoticeBox() = default;

void NoticeBox::Show(std::string text) {
  text_ = std::move(text);
  modal_->SetText(text_);
  if (!showing_) layer_->SetBase(gui_.app->GetRoot());
  showing_ = true;
  gui_.app->SetRoot(layer_, true);
}

void NoticeBox::Dismiss() {
  if (!showing_) return;
  showing_ = false;
  toolkit::PrimitivePtr base = layer_->Base();
  layer_->SetBase(nullptr);
  if (base) gui_.app->SetRoot(base, true);
  updateTitle(gui_);
}

void NoticeBox::Forget() {
  showing_ = false;
  layer_->SetBase(nullptr);
}

std::optional<term::KeyEvent> NoticeBox::HandleKey(const term::KeyEvent& ev) {
  if (ev.key == term::kKeyEnter || ev.key == term::kKeyEsc ||
      (ev.key == term::kKeyRune && ev.rune == U' '))
    Dismiss();
  return std::nullopt;
}

}  // namespace quadrel::client
