/*
 * Lets the player edit a draft of the key bindings, the three held-key numbers and the ghost
 * piece, and puts them into force on Save. The free functions work on the draft alone and compare
 * key names by the lookup key they decode to, so two spellings count as one key. In the form,
 * mode_ decides where HandleKey sends a key: to the form's items, to Capture, or on to the box's
 * buttons. StartCapture, Capture, Confirmed and BackToForm move the mode round that loop, and the
 * live table and the record stay untouched until ApplyAndSave.
 */
#include "cmd/quadrel/game_settings.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/title_menu.h"
#include "cmd/quadrel/widget_kinds.h"
#include "keybinding/key_names.h"
#include "keybinding/table.h"
#include "toolkit/application.h"
#include "toolkit/input_field.h"
#include "toolkit/markup.h"

namespace quadrel::client {

namespace {

// Parallel to event::PieceActions: the constructor labels row i from here while Update fills it
// from PieceActions[i], so the two orders must change together.
constexpr std::string_view kRowLabels[6] = {"Rotate CCW", "Rotate CW", "Move Left",
                                            "Move Right", "Soft Drop", "Hard Drop"};
// Index i here, in numbers_ and in kNumberSettings means the same setting, and its item number is
// kDas + i.
constexpr std::string_view kNumberLabels[3] = {"DAS (ms)", "ARR (ms)", "Soft drop factor"};
constexpr int kLabelWidth = 11;
// 34 - 11 - 2 leaves 21 cells for the key names.
constexpr int kKeysWidth = 34 - kLabelWidth - 2;  // the row's button, less a cell each side

// The table's lookup key of a key name, or nothing for a name that does not read.
std::optional<std::string> KeyOf(const std::string& name) {
  auto key = keybinding::Decode(name);
  if (!key) return std::nullopt;
  return keybinding::LookupKey(*key);
}

// A name that does not decode matches nothing, not even another such name: an empty b_key gives
// false, and an undecodable a cannot equal a key that is set.
bool SameKey(const std::string& a, const std::optional<std::string>& b_key) {
  return b_key && KeyOf(a) == b_key;
}

// Rows count from 1; a row outside 1 to 6 would index past the array.
std::string_view RowLabel(int row) { return kRowLabels[static_cast<std::size_t>(row - 1)]; }

std::string_view LabelOf(const event::GameAction& action) {
  for (std::size_t i = 0; i < event::PieceActions.size(); ++i)
    if (event::PieceActions[i] == action) return kRowLabels[i];
  // For an action without a row the result views the caller's own string, so action must outlive
  // it.
  return action;
}

const std::vector<std::string>& KeysOf(const BindingDraft& draft, const event::GameAction& action) {
  // Gives an absent action an empty list to refer to. Looking it up with operator[] would add an
  // entry and make the draft differ from the record.
  static const std::vector<std::string> none;
  auto it = draft.find(action);
  return it == draft.end() ? none : it->second;
}

std::string ListOrNone(const std::vector<std::string>& names) {
  // The width is far beyond any list of keys, so nothing is cut here.
  return names.empty() ? "no keys" : KeyList(names, 1 << 20);
}

// A field's number when it is one the configuration takes for n.
std::optional<int> FieldNumber(const std::string& text, const NumberSetting& n) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number in range. An empty field, a number too big for int, a digit
  // from another script and trailing characters all fail, as does 1001 where n.high is 1000.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < n.low ||
      value > n.high)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<event::GameAction> SetButtonAction(int selected_index) {
  // Row 1 is PieceActions[0]; 0, 7 and negative indexes give nothing.
  if (selected_index < 1 || selected_index > static_cast<int>(event::PieceActions.size()))
    return std::nullopt;
  return event::GameAction(event::PieceActions[static_cast<std::size_t>(selected_index - 1)]);
}

std::optional<event::GameAction> ActionOfKey(const BindingDraft& draft, const std::string& name) {
  // Decoded once for the whole search. A name that does not decode, such as "Ctrl+Nope", leaves
  // this empty and so finds no action.
  const auto key = KeyOf(name);
  for (const auto& [action, names] : draft) {
    for (const std::string& n : names)
      if (SameKey(n, key)) return action;
  }
  return std::nullopt;
}

void BindKey(BindingDraft& draft, const event::GameAction& action, const std::string& name) {
  const auto key = KeyOf(name);
  // The action's own list is searched too, so binding Left again to {Left, h} gives {h, Left} and
  // no duplicate. The plain text comparison catches names that do not decode. name must not refer
  // to a string inside draft, since the erasing would change it before it is appended.
  for (auto& [other, names] : draft)
    std::erase_if(names, [&](const std::string& n) { return n == name || SameKey(n, key); });
  draft[action].push_back(name);
}

void UnbindKey(BindingDraft& draft, const event::GameAction& action, const std::string& name) {
  auto it = draft.find(action);
  if (it == draft.end()) return;
  const auto key = KeyOf(name);
  // A list that loses its last key stays in the map as an empty list, which KeysOf treats like an
  // absent one.
  std::erase_if(it->second, [&](const std::string& n) { return n == name || SameKey(n, key); });
}

std::string_view HeldKeysStatus(term::KeyEventSupport support) {
  // While the terminal is still being asked, the line already says terminal repeat; kActive alone
  // changes it.
  return support == term::KeyEventSupport::kActive ? "held keys: from the terminal"
                                                   : "held keys: terminal repeat";
}

std::string KeyList(const std::vector<std::string>& names, int width) {
  std::string out;
  // Names are added while they fit. With {Left, h, H} and width 9, "Left" needs 4 of the 6 cells
  // left after the reserve, but "Left, h" needs 7, so the result is "Left, …". At width 10 the
  // reserve leaves 7, and the last name may then use all 10.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string next = out.empty() ? names[i] : out + ", " + names[i];
    const bool last = i + 1 == names.size();
    // Measured in escaped form so that a name such as "[" counts as the text it shows. The
    // returned list is not escaped; Update does that for the label.
    const int w = toolkit::TextWidth(toolkit::Escape(next));
    // Room for ", …" stays while more names follow.
    if (w <= width - (last ? 0 : 3)) {
      out = std::move(next);
      continue;
    }
    // When not even the first name fits, the row shows the mark alone.
    return out.empty() ? "…" : out + ", …";
  }
  return out;
}

GameSettingsForm::GameSettingsForm(Gui& gui) : gui_(gui), saving_(gui) {
  ghost_button_ = MenuButton();
  // The item numbers handed to selectTitleFunc here and below must be those that Update and Select
  // branch on.
  ghost_button_->SetSelectedFunc(selectTitleFunc(gui, 0));
  auto ghost_row = std::make_shared<toolkit::Grid>();
  ghost_row->SetColumns({19, -1});
  ghost_row->AddItem(PlainText("Ghost Piece"), 0, 0, 1, 1, 0, 0, false);
  ghost_row->AddItem(ghost_button_, 0, 1, 1, 1, 0, 0, false);
  std::array<std::shared_ptr<toolkit::Grid>, 3> number_rows;
  for (std::size_t i = 0; i < numbers_.size(); ++i) {
    numbers_[i] = FormField(5);
    // Four digits are needed for 1000 but also let 1001 through, so the range is checked again on
    // Save.
    numbers_[i]->SetAcceptanceFunc(toolkit::AcceptDigits(4));
    // The handler holds this, so the form must stay at its address while the fields live. It runs
    // when FillNumbers sets the text as well as when the player types.
    numbers_[i]->SetChangedFunc([this](const std::string&) {
      has_draft_ = true;
      if (gui_.title.current == screenGameSettings) updateTitle(gui_);  // "(not saved)"
    });
    number_rows[i] = std::make_shared<toolkit::Grid>();
    number_rows[i]->SetColumns({19, 5, -1});
    number_rows[i]->AddItem(PlainText(kNumberLabels[i]), 0, 0, 1, 1, 0, 0, false);
    number_rows[i]->AddItem(numbers_[i], 0, 1, 1, 1, 0, 0, false);
  }
  held_status_ = PlainText();
  std::array<std::shared_ptr<toolkit::Grid>, 6> binding_rows;
  for (int i = 0; i < 6; ++i) {
    set_[i] = MenuButton();
    set_[i]->SetSelectedFunc(selectTitleFunc(gui, kFirstBinding + i));
    binding_rows[i] = std::make_shared<toolkit::Grid>();
    binding_rows[i]->SetColumns({kLabelWidth, -1});
    binding_rows[i]->AddItem(PlainText(kRowLabels[i]), 0, 0, 1, 1, 0, 0, false);
    binding_rows[i]->AddItem(set_[i], 0, 1, 1, 1, 0, 0, false);
  }
  cancel_ = MenuButton("Cancel");
  defaults_ = MenuButton("Defaults");
  save_ = MenuButton("Save");
  cancel_->SetSelectedFunc(selectTitleFunc(gui, kCancel));
  defaults_->SetSelectedFunc(selectTitleFunc(gui, kDefaults));
  save_->SetSelectedFunc(selectTitleFunc(gui, kSave));
  auto buttons = std::make_shared<toolkit::Grid>();
  buttons->SetColumns({-1, 10, 1, 10, 1, 10, -1});
  buttons->AddItem(cancel_, 0, 1, 1, 1, 0, 0, false);
  buttons->AddItem(defaults_, 0, 3, 1, 1, 0, 0, false);
  buttons->AddItem(save_, 0, 5, 1, 1, 0, 0, false);
  bindings_caption_ = Caption("Keybindings");
  options_caption_ = Caption("Options");

  // Rows of one line from the third on, so that all of it fits the 24 lines of the frame.
  std::vector<int> rows{5, 2};
  // 5 + 2 + 16 makes 23 lines in rows 0 to 17, which leaves one of the 24 for the last row, 18,
  // with the help line. Rows 8 and 16 stay empty as spacing.
  rows.insert(rows.end(), 16, 1);
  rows.push_back(-1);
  grid_ = gui.backdrop->ScreenGrid(std::move(rows));
  toolkit::Grid& g = *grid_;
  g.AddItem(Caption("Game Settings"), 1, 1, 1, 1, 0, 0, false);
  g.AddItem(options_caption_, 2, 1, 1, 1, 0, 0, false);
  g.AddItem(ghost_row, 3, 1, 1, 1, 0, 0, false);
  for (int i = 0; i < 3; ++i) g.AddItem(number_rows[i], 4 + i, 1, 1, 1, 0, 0, false);
  g.AddItem(held_status_, 7, 1, 1, 1, 0, 0, false);
  g.AddItem(bindings_caption_, 9, 1, 1, 1, 0, 0, false);
  for (int i = 0; i < 6; ++i) g.AddItem(binding_rows[i], 10 + i, 1, 1, 1, 0, 0, false);
  g.AddItem(buttons, 17, 1, 1, 1, 0, 0, false);
  g.AddItem(Caption("Enter: change - Up, Down: move"), 18, 1, 1, 1, 0, 0, false);
  frame_ = Centred(grid_);
  modal_ = std::make_shared<toolkit::Modal>();
}

void GameSettingsForm::Open() {
  gui_.title.current = screenGameSettings;
  gui_.title.selected = 0;
  // Read from the game screen at each opening, so unlike the bindings and numbers an unsaved
  // ghost-piece choice does not outlast leaving the form.
  pending_ghost_piece_ = gui_.game_screen->GhostPiece();
  if (!has_draft_) {
    auto config = gui_.state.Config();
    // The draft must be in place before FillNumbers, whose field handlers may already update the
    // form from it.
    draft_ = config && !config->Input.empty() ? config->Input : DefaultKeyBinds();
    FillNumbers(config.get());
    has_draft_ = false;  // (the fields' change handler set it)
  }
  mode_ = Mode::kForm;
  gui_.app->SetRoot(frame_, true);
  updateTitle(gui_);
}

void GameSettingsForm::Update(int selected) {
  ghost_button_->SetLabel(pending_ghost_piece_ ? "Enabled" : "Disabled");
  for (std::size_t i = 0; i < set_.size(); ++i) {
    const auto& keys = KeysOf(draft_, std::string(event::PieceActions[i]));
    set_[i]->SetLabel(keys.empty() ? "(none)" : toolkit::Escape(KeyList(keys, kKeysWidth)));
  }
  auto config = gui_.state.Config();
  // has_draft_ is asked too because a draft filled with the defaults, for want of bindings in the
  // record, differs from the record without the player having edited anything.
  const bool unsaved = has_draft_ && config && draft_ != config->Input;
  bindings_caption_->SetText(unsaved ? "Keybindings (not saved)" : "Keybindings");
  bool options_unsaved = pending_ghost_piece_ != gui_.game_screen->GhostPiece();
  // Compared as text, so "090" shows as not saved where the record has 90. Without a record the
  // loop does not run.
  for (std::size_t i = 0; i < numbers_.size() && config; ++i)
    options_unsaved |=
        numbers_[i]->GetText() != std::to_string(NumberValue(*config, kNumberSettings[i]));
  options_caption_->SetText(options_unsaved ? "Options (not saved)" : "Options");
  // Asked at every update: the terminal's answer comes a moment after the start.
  auto screen = gui_.app->GetScreen();
  held_status_->SetText(
      HeldKeysStatus(screen ? screen->KeyEvents() : term::KeyEventSupport::kAbsent));
  if (selected == 0)
    gui_.app->SetFocus(ghost_button_);
  else if (selected >= kDas && selected <= kSoftDropFactor)
    gui_.app->SetFocus(numbers_[static_cast<std::size_t>(selected - kDas)]);
  else if (selected >= kFirstBinding && selected < kFirstBinding + 6)
    gui_.app->SetFocus(set_[static_cast<std::size_t>(selected - kFirstBinding)]);
  else if (selected == kCancel)
    gui_.app->SetFocus(cancel_);
  else if (selected == kDefaults)
    gui_.app->SetFocus(defaults_);
  else if (selected == kSave)
    gui_.app->SetFocus(save_);
}

void GameSettingsForm::Select(int selected) {
  if (selected == 0) {
    pending_ghost_piece_ = !pending_ghost_piece_;
    updateTitle(gui_);
  } else if (selected >= kDas && selected <= kSoftDropFactor) {
    StepSelection(gui_, 1, kSave);  // Enter in a field: on to the next item
  } else if (selected >= kFirstBinding && selected < kFirstBinding + 6) {
    StartCapture(selected - kFirstBinding + 1);
  } else if (selected == kCancel) {
    // Clearing the flag is enough: the next Open refills the bindings and the fields from the
    // record.
    has_draft_ = false;
    gui_.title_menu->ShowSettingsMenu();
  } else if (selected == kDefaults) {
    // The ghost piece keeps its pending value; Defaults covers the bindings and the numbers.
    draft_ = DefaultKeyBinds();
    FillNumbers(nullptr);
    has_draft_ = true;
    updateTitle(gui_);
  } else if (selected == kSave) {
    ApplyAndSave();
  }
}

void GameSettingsForm::StartCapture(int row) {
  // Kept for the whole exchange: Capture and Confirmed both work out the action from this row.
  capture_row_ = row;
  mode_ = Mode::kCapture;
  const std::string action(event::PieceActions[static_cast<std::size_t>(row - 1)]);
  ShowBox(fmt::format("{}: {}\n\nPress a key to add it, or one of these keys to remove it. "
                      "Escape cancels.",
                      RowLabel(row), ListOrNone(KeysOf(draft_, action))),
          {});
}

void GameSettingsForm::ShowBox(std::string text, std::vector<std::string> buttons) {
  modal_text_ = std::move(text);
  // Escaped so that a key name such as "[" is not read as markup; modal_text_ keeps the plain text
  // for CaptureText.
  modal_->SetText(toolkit::Escape(modal_text_));
  // One modal serves all the boxes, so the last box's buttons have to go first.
  modal_->ClearButtons();
  modal_->AddButtons(buttons);
  // The mode is read when a button is pressed. In a question the first button ("Bind" or "Remove")
  // is the yes; in a refusal the single button leads back to the field.
  modal_->SetDoneFunc([this](int index, const std::string&) {
    if (mode_ != Mode::kRefused) {
      Confirmed(index == 0);
      return;
    }
    gui_.title.selected = refused_item_;  // back at the field to mend
    BackToForm();
  });
  gui_.app->SetRoot(modal_, true);
}

void GameSettingsForm::Capture(const term::KeyEvent& key) {
  // Tested before anything else, so Escape ends the capture and can never be bound here.
  if (key.key == term::kKeyEsc) {
    BackToForm();
    return;
  }
  auto action = SetButtonAction(capture_row_);
  // Only the six rows start a capture; anything else is a fault of this code.
  if (!action) throw std::logic_error("setting keybind for unknown action");
  const std::string_view label = RowLabel(capture_row_);
  const auto name = SavableKeyName(key.mods, key.key, key.rune);
  const auto& own_list = KeysOf(draft_, *action);
  const bool own = name && std::any_of(own_list.begin(), own_list.end(), [&](const auto& n) {
                     return n == *name || SameKey(n, KeyOf(*name));
                   });
  // A reserved key the action already lists passes, so that it can be removed: with soft-drop
  // holding Down and Enter, pressing Enter gets the removal question.
  if (auto use = ReservedKeyUse(key); use && !own) {
    auto shown = keybinding::Encode(key.mods, key.key, key.rune);
    ShowBox(fmt::format("{} is kept by the client for {} and cannot be bound.\n\nPress another "
                        "key for {}, or Escape to cancel.",
                        shown ? *shown : std::string("This key"), *use, label),
            {});
    // The mode is still kCapture, so the next key comes here again.
    return;
  }
  if (!name) {
    ShowBox(fmt::format("This key has no name the configuration file can keep, so it cannot be "
                        "bound.\n\nPress another key for {}, or Escape to cancel.",
                        label),
            {});
    return;
  }
  // Stored for Confirmed, which runs only once the box is answered.
  captured_ = *name;
  captured_is_own_ = own;
  mode_ = Mode::kConfirm;
  if (own) {
    ShowBox(fmt::format("Remove {} from {}?", *name, label), {"Remove", "Keep"});
  } else if (auto other = ActionOfKey(draft_, *name)) {
    // The action's own keys were dealt with above, so this is a different action. The box names
    // the first one found, while BindKey takes the key from every list.
    ShowBox(fmt::format("Bind {} to {}? It leaves {}.", *name, label, LabelOf(*other)),
            {"Bind", "Cancel"});
  } else {
    ShowBox(fmt::format("Bind {} to {}?", *name, label), {"Bind", "Cancel"});
  }
}

void GameSettingsForm::Confirmed(bool yes) {
  // An answer that arrives outside a question must not change the draft.
  if (mode_ != Mode::kConfirm) return;
  if (yes) {
    const std::string action(event::PieceActions[static_cast<std::size_t>(capture_row_ - 1)]);
    if (captured_is_own_)
      UnbindKey(draft_, action, captured_);
    else
      BindKey(draft_, action, captured_);
    has_draft_ = true;
  }
  BackToForm();
}

void GameSettingsForm::BackToForm() {
  mode_ = Mode::kForm;
  // The frame goes back before the update, so that Update can put the focus on the selected item.
  gui_.app->SetRoot(frame_, true);
  updateTitle(gui_);
}

void GameSettingsForm::FillNumbers(const AppConfig* config) {
  // A record with nothing set, for which NumberValue yields the defaults.
  const AppConfig unset;
  for (std::size_t i = 0; i < numbers_.size(); ++i)
    numbers_[i]->SetText(std::to_string(NumberValue(config ? *config : unset, kNumberSettings[i])));
}

void GameSettingsForm::ApplyAndSave() {
  ClientState& state = gui_.state;
  // All three numbers are checked before anything is applied, so a refusal leaves the game screen,
  // the record and the live table as they were.
  std::array<int, 3> values{};
  for (std::size_t i = 0; i < numbers_.size(); ++i) {
    const NumberSetting& n = kNumberSettings[i];
    auto value = FieldNumber(numbers_[i]->GetText(), n);
    if (!value) {
      // Nothing is saved: the player mends the field first.
      mode_ = Mode::kRefused;
      refused_item_ = kDas + static_cast<int>(i);
      ShowBox(
          fmt::format("{} must be a whole number from {} to {}.", kNumberLabels[i], n.low, n.high),
          {"OK"});
      return;
    }
    values[i] = *value;
  }
  gui_.game_screen->SetGhostPiece(pending_ghost_piece_);
  auto config = state.Config();
  if (config) {
    // Only a changed value is set: an unset one keeps following the client's default.
    for (std::size_t i = 0; i < numbers_.size(); ++i) {
      const NumberSetting& n = kNumberSettings[i];
      // An unset ARR showing its default 33 stays unset, while a record holding 10 with 33 in the
      // field is set to 33.
      if (values[i] != NumberValue(*config, n)) (*config).*n.value = values[i];
    }
    if (auto held = state.HeldKeys()) SetHeldKeySettings(*held, HeldKeySettingsFrom(*config));
  }
  if (config && has_draft_ && draft_ != config->Input) {
    // Must come before setKeyBinds, which binds from the record.
    config->Input = draft_;
    // The whole set is bound anew: a removed key must stop working.
    auto table = state.KeyBindings();
    table->Clear();
    // Every name in the draft reads back (the file's were read at start, captured ones are
    // checked): a failure is a fault of this code.
    if (auto bound = setKeyBinds(*config, *table, state.ActionHandlers()); !bound)
      throw std::logic_error(bound.error().What());
  }
  // The draft now equals the record, so the next Open starts from the record again.
  has_draft_ = false;
  // Comes last so that the record is complete when written. The settings are already in force by
  // then, even if the write fails.
  saving_.SaveAndReturn();
}

std::optional<term::KeyEvent> GameSettingsForm::HandleKey(const term::KeyEvent& ev) {
  // Asked first because mode_ is back at kForm while the save's box is up, and its keys would
  // otherwise go to the form.
  if (saving_.Showing()) return saving_.HandleKey(ev);
  if (mode_ == Mode::kRefused) {
    if (ev.key != term::kKeyEsc) return ev;  // Enter reaches OK
    // Escape does here what the OK button does in ShowBox's handler; keep the two alike.
    gui_.title.selected = refused_item_;
    BackToForm();
    return std::nullopt;
  }
  if (mode_ == Mode::kConfirm) {
    if (ev.key != term::kKeyEsc) return ev;  // to the box's buttons (and Ctrl-C on)
    Confirmed(false);
    return std::nullopt;
  }
  if (mode_ == Mode::kCapture) {
    // Takes all keys, Ctrl+C included, which is therefore answered with a refusal instead of
    // quitting.
    Capture(ev);
    return std::nullopt;
  }
  // Leaving this way does not touch has_draft_, which is how the draft survives until the next
  // Open.
  return HandleFormKey(gui_, ev, kSave, [this] { gui_.title_menu->ShowSettingsMenu(); });
}

}  // namespace quadrel::client
