/*
 * Builds the help text from the key bindings and two fixed tables, and shows it in a text view
 * laid over the game screen. Opening rebuilds the text from the current configuration, sizes the
 * box to fit it and sets the help's own pause reason; closing hides the box and clears that
 * reason. While it is open, a key either closes it or goes to the view's own scrolling.
 */
#include "cmd/quadrel/help_overlay.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/pause.h"
#include "toolkit/markup.h"
#include "toolkit/theme.h"

namespace quadrel::client {

namespace {

// Labels as the game settings form names the actions, in its order.
constexpr std::string_view kActionLabels[] = {"Rotate CCW", "Rotate CW", "Move Left",
                                              "Move Right", "Soft Drop", "Hard Drop"};
// HelpLines pairs labels and actions by index. This catches a differing count but not a differing
// order.
static_assert(std::size(kActionLabels) == event::PieceActions.size());

constexpr std::string_view kFixedKeys[][2] = {
    {"Chat", "Enter, then Enter to send or Escape"},
    {"Messages", "PgUp, PgDn"},
    {"Details", "Tab: figures under the playfields"},
    {"Pause", "P, in practice without bots"},
    {"Menu", "Escape"},
    {"Help", "F1 or ?"},
    {"Quit", "Ctrl+C"},
};

constexpr std::string_view kCommands[][2] = {
    {"/nick NAME", "your name in this game"},     {"/ping", "time to the server and back"},
    {"/stats", "the server's figures"},           {"/version", "this program's version"},
    {"/cpu FILE", "start or stop a CPU profile"},
};

// The longest label, "/nick NAME", takes 10 columns, which leaves two blanks before the text. A
// label over 12 would not be cut but would push its text right.
constexpr int kLabelColumns = 12;

// Changes ASCII letters only, so the bytes of multi-byte characters stay as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Row(std::string_view label, std::string_view text) {
  return fmt::format(" {:<{}}{}", label, kLabelColumns, text);
}

}  // namespace

std::vector<std::string> HelpLines(
    const std::map<event::GameAction, std::vector<std::string>>& bindings) {
  std::vector<std::string> lines{" Keys"};
  for (std::size_t i = 0; i < event::PieceActions.size(); ++i) {
    // Action names are read in any case, as the bindings are made from them.
    std::string keys;
    // A scan rather than a lookup, since the map's keys may differ in case. Two spellings of one
    // action both add their keys to the row.
    for (const auto& [action, names] : bindings) {
      if (Lower(action) != event::PieceActions[i]) continue;
      for (const std::string& name : names) keys += (keys.empty() ? "" : ", ") + name;
    }
    lines.push_back(Row(kActionLabels[i], keys.empty() ? "-" : keys));
  }
  for (const auto& [label, text] : kFixedKeys) lines.push_back(Row(label, text));
  lines.emplace_back();
  lines.emplace_back(" Commands: Enter, then the command");
  for (const auto& [command, text] : kCommands) lines.push_back(Row(command, text));
  return lines;
}

HelpOverlay::HelpOverlay(Gui& gui, toolkit::PrimitivePtr base) : gui_(gui) {
  view_ = std::make_shared<toolkit::TextView>();
  view_->SetWrap(false).SetWordWrap(false).SetDynamicColors(false);
  view_->SetBorder(true)
      .SetTitle(" Help - Escape closes ")
      .SetBorderPadding(0, 0, 1, 1)
      .SetBackgroundColor(toolkit::Styles().ContrastBackgroundColor);
  root_ = std::make_shared<toolkit::Overlay>(std::move(base), view_);
}

void HelpOverlay::Open() {
  std::vector<std::string> lines;
  if (auto config = gui_.state.Config())
    lines = HelpLines(config->Input);
  else
    lines = HelpLines({});
  // The least width comes from the title: 22 columns and 4 more. The "Chat" row, 48 wide, raises
  // it to 49, so the box is at least 53 across.
  int width = toolkit::PlainWidth(view_->GetTitle()) + 4;
  std::string text;
  for (const std::string& line : lines) {
    width = std::max(width, toolkit::PlainWidth(line) + 1);
    // The empty text marks the first line, which therefore must not be blank itself.
    text += (text.empty() ? "" : "\n") + line;
  }
  view_->SetText(text);
  // The view is kept between openings and may still be scrolled down from the last one.
  view_->ScrollTo(0, 0);
  // The border and a column of padding each side; a row of border above and below.
  root_->SetTopSize(width + 4, static_cast<int>(lines.size()) + 2).ShowTop(true);
  // Practice alone waits while the help is read.
  if (auto pause = gui_.state.Pause()) {
    pause->Set(GamePause::kHelp, true);
    gui_.state.Redraw(event::DrawObject::DrawAll);
  }
  gui_.app->Draw();
}

void HelpOverlay::Close() {
  // A call while the help is hidden leaves the pause alone.
  if (!root_->TopShown()) return;
  root_->ShowTop(false);
  if (auto pause = gui_.state.Pause()) {
    pause->Set(GamePause::kHelp, false);
    gui_.state.Redraw(event::DrawObject::DrawAll);
  }
  gui_.app->Draw();
}

void HelpOverlay::HandleKey(const term::KeyEvent& ev) {
  const bool rune = ev.key == term::kKeyRune;
  if (ev.key == term::kKeyEsc || ev.key == term::kKeyEnter || ev.key == term::kKeyF1 ||
      (rune && (ev.rune == U'?' || ev.rune == U'q' || ev.rune == U'Q'))) {
    Close();
    return;
  }
  // The empty callback ignores any request by the view to move the focus.
  if (toolkit::InputHandlerFn scroll = view_->InputHandler())
    scroll(ev, [](toolkit::PrimitivePtr) {});
  gui_.app->Draw();
}

}  // namespace quadrel::client
