/*
 * Runs the screen where the player enters or picks a server address. The constructor builds the
 * widgets once, and Open refills them from the client state each time the screen is shown. Keys
 * move gui_.title.selected, a numbered item shared with the rest of the title code; Update turns
 * that number into focus and Select turns it into an action. The field, the Connect button and the
 * remembered servers all end in Connect, which stores an address only after checking it and then
 * opens the game list.
 */
#include "cmd/quadrel/join_address.h"

#include <string_view>
#include <utility>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/options.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/widget_kinds.h"
#include "pkg/game/game.h"
#include "toolkit/application.h"

namespace quadrel::client {

namespace {

constexpr std::string_view kHowToWrite = "host:port, [v6]:port\nor the path of a Unix socket";

}  // namespace

JoinAddressForm::JoinAddressForm(Gui& gui) : gui_(gui) {
  field_ = FormField(0);
  field_->SetLabel("Address ");
  status_ = CentredText();
  recent_caption_ = Caption("");
  for (int i = 0; i < kRecentServerSlots; ++i) {
    recent_buttons_[i] = MenuButton();
    // Item 0 is the field, so slot i answers to item i + 1; Select and Update subtract the 1
    // again.
    recent_buttons_[i]->SetSelectedFunc(selectTitleFunc(gui, i + 1));
  }
  cancel_ = MenuButton("Cancel");
  connect_ = MenuButton("Connect");
  cancel_->SetSelectedFunc(selectTitleFunc(gui, kCancelItem));
  connect_->SetSelectedFunc(selectTitleFunc(gui, kConnectItem));
  // Title, how to write it, the field, the status (two lines: an error may wrap), the
  // remembered servers, the buttons, the keys.
  std::vector<int> rows{5, 2, 2, 1, 2, 1};
  for (int i = 0; i < kRecentServerSlots; ++i) rows.push_back(1);
  rows.insert(rows.end(), {1, 1, -1, 2});
  grid_ = gui.backdrop->ScreenGrid(rows);
  grid_->AddItem(Caption("Join a server by address"), 1, 1, 1, 1, 0, 0, false);
  grid_->AddItem(Caption(std::string(kHowToWrite)), 2, 1, 1, 1, 0, 0, false);
  grid_->AddItem(field_, 3, 1, 1, 1, 0, 0, false);
  grid_->AddItem(status_, 4, 1, 1, 1, 0, 0, false);
  grid_->AddItem(recent_caption_, 5, 1, 1, 1, 0, 0, false);
  for (int i = 0; i < kRecentServerSlots; ++i)
    grid_->AddItem(recent_buttons_[i], 6 + i, 1, 1, 1, 0, 0, false);
  // Slots start at row 6 and one blank row follows them: with 4 slots they fill rows 6 to 9, row
  // 10 is blank, the buttons take row 11 and the keys row 13. This must agree with the heights in
  // rows.
  const int buttons_row = 7 + kRecentServerSlots;
  grid_->AddItem(ButtonPair(cancel_, connect_), buttons_row, 1, 1, 1, 0, 0, false);
  grid_->AddItem(Caption("Previous: Shift+Tab - Next: Tab\nEscape: back to the game list"),
                 buttons_row + 2, 1, 1, 1, 0, 0, false);
  frame_ = Centred(grid_);
}

void JoinAddressForm::Open() {
  gui_.title.current = screenJoinAddress;
  gui_.title.selected = 0;
  field_->SetText(gui_.state.ServerAddress());
  status_->SetText("");
  recent_.clear();
  if (auto config = gui_.state.Config()) recent_ = config->Servers;
  // Keeps every index of recent_ within recent_buttons_, however many servers the configuration
  // holds.
  if (recent_.size() > kRecentServerSlots) recent_.resize(kRecentServerSlots);
  recent_caption_->SetText(recent_.empty() ? "" : "Recent servers");
  // Slots past the end get an empty label, which clears what an earlier opening left there.
  for (std::size_t i = 0; i < kRecentServerSlots; ++i)
    recent_buttons_[i]->SetLabel(i < recent_.size() ? FitAddress(recent_[i], kGameListWidth) : "");
  gui_.app->SetRoot(frame_, true);
  updateTitle(gui_);
}

bool JoinAddressForm::Selectable(int i) const {
  if (i >= 1 && i <= kRecentServerSlots) return i <= static_cast<int>(recent_.size());
  return i >= 0 && i <= kConnectItem;
}

void JoinAddressForm::Step(int step) {
  // With two remembered servers, a step of 1 from item 2 passes over 3 and 4 and lands on 5,
  // Cancel. Running off either end leaves the selection as it was.
  for (int i = gui_.title.selected + step; i >= 0 && i <= kConnectItem; i += step) {
    if (!Selectable(i)) continue;
    gui_.title.selected = i;
    break;
  }
  updateTitle(gui_);
}

// An item that cannot be selected, such as an empty slot, falls back to focus on the field.
void JoinAddressForm::Update(int selected) {
  toolkit::PrimitivePtr focus = field_;
  if (selected >= 1 && selected <= kRecentServerSlots && Selectable(selected))
    focus = recent_buttons_[static_cast<std::size_t>(selected - 1)];
  else if (selected == kCancelItem)
    focus = cancel_;
  else if (selected == kConnectItem)
    focus = connect_;
  gui_.app->SetFocus(focus);
}

void JoinAddressForm::Select(int selected) {
  if (selected == kCancelItem) {
    gui_.game_list->Return();
  } else if (selected == kConnectItem || selected == 0) {
    Connect(field_->GetText());
  } else if (Selectable(selected)) {
    // Uses the stored address, since the button's label went through FitAddress.
    Connect(recent_[static_cast<std::size_t>(selected - 1)]);
  }
}

void JoinAddressForm::Connect(const std::string& typed) {
  const std::string address(game::TrimSpace(typed));
  if (address.empty()) {
    status_->SetText("Type an address first");
    return;
  }
  if (auto checked = CheckServerAddress(address); !checked) {
    status_->SetText(checked.error().What());
    return;
  }
  gui_.state.SetServerAddress(address);
  gui_.game_list->Open(/*remember=*/true);
}

std::optional<term::KeyEvent> JoinAddressForm::HandleKey(const term::KeyEvent& ev) {
  if (ev.key == term::kKeyTab || ev.key == term::kKeyDown) {
    Step(1);
  } else if (ev.key == term::kKeyBacktab || ev.key == term::kKeyUp) {
    Step(-1);
  } else if (ev.key == term::kKeyEnter) {
    selectTitleButton(gui_);
  } else if (ev.key == term::kKeyEsc) {
    gui_.game_list->Return();
  } else {
    // Handing the key back lets typed characters reach the field.
    return ev;
  }
  return std::nullopt;
}

}  // namespace quadrel::client
