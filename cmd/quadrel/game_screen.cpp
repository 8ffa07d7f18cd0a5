#include "cmd/quadrel/game_screen.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/quadrel/countdown.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/widget_kinds.h"
#include "pkg/game/game.h"
#include "pkg/mino/piece.h"
#include "toolkit/application.h"

namespace quadrel::client {

namespace {

constexpr std::string_view kChatHint =
    "Press Enter to chat, Z/X to rotate, arrow keys or HJKL to move/drop";

// Writes text into a view unless it already shows exactly that; gives whether it changed.
bool SetIfChanged(toolkit::TextView& view, std::string& last, const std::string& text) {
  if (text == last) return false;
  last = text;
  view.Clear();
  view.Write(text);
  return true;
}

}  // namespace

GameScreen::GameScreen(Gui& gui) : gui_(gui) {
  scale_ = gui.state.FixedScale() ? std::clamp(gui.fixed_scale, 1, 3) : 1;
  chat_field_ = std::make_shared<toolkit::InputField>();
  chat_field_->SetLabel("> ")
      .SetFieldWidth(0)
      .SetFieldBackgroundColor(term::Color::Default())
      .SetFieldTextColor(term::Color::Default());
  chat_field_->SetText(std::string(kChatHint));
  // Keys reach the chat field only while the chat line is open.
  chat_field_->SetInputCapture([this](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    if (chat_input_.load()) return ev;
    return std::nullopt;
  });
  filler_ = std::make_shared<toolkit::Box>();
  grid_ = std::make_shared<toolkit::Grid>();
  grid_->SetBorders(false);
  playfield_view_ = MatrixView();
  side_view_ = MatrixView();
  opponents_view_ = MatrixView();
  message_view_ = LogView();
  toolkit::Grid& g = *grid_;
  g.AddItem(filler_, 0, 0, 1, 4, 0, 0, false);
  g.AddItem(playfield_view_, 1, 1, 1, 1, 0, 0, false);
  g.AddItem(side_view_, 1, 2, 1, 1, 0, 0, false);
  g.AddItem(opponents_view_, 1, 3, 1, 1, 0, 0, false);
  g.AddItem(chat_field_, 2, 1, 1, 3, 0, 0, false);
  g.AddItem(message_view_, 3, 1, 1, 3, 0, 0, false);
}

void GameScreen::Show() {
  gui_.app->SetRoot(grid_, true);
  gui_.app->SetFocus(nullptr);
}

void GameScreen::handleResize(int width, int height) {
  if (last_size_ == term::Size{width, height}) return;
  last_size_ = {width, height};
  int scale =
      gui_.state.FixedScale() ? std::clamp(gui_.fixed_scale, 1, 3) : ScaleForSize(width, height);
  layout_ = ComputeLayout(width, height, scale);
  scale_ = layout_.scale;
  capacity_ = layout_.capacity;
  log_height_ = layout_.log_height;
  // A margin or chat row of 0 takes no cells (a 0 would be a proportional share).
  std::vector<int> rows = layout_.rows;
  for (int& r : rows)
    if (r == 0) r = toolkit::Grid::kCollapsed;
  grid_->SetRows(std::move(rows)).SetColumns(layout_.columns);
  gui_.redraw->Request(event::DrawObject::DrawAll);
}

void GameScreen::setInputStatus(bool active) {
  if (chat_input_.exchange(active) == active) return;
  gui_.app->QueueUpdateDraw([this, active] {
    chat_field_->SetText("");
    gui_.app->SetFocus(active ? toolkit::PrimitivePtr(chat_field_) : nullptr);
  });
}

void GameScreen::logMessage(std::string_view text) {
  log_.Append(gui_.clock->WallNow(), text, [this](const std::string& line) {
    message_view_->Write(line);
    gui_.redraw->Request(event::DrawObject::DrawMessages);
  });
}

void GameScreen::Render(unsigned bits) {
  bool changed = false;
  if (bits & kRedrawPlayerBit) changed |= renderPlayerGUI();
  if (bits & kRedrawOpponentsBit) changed |= renderMultiplayerGUI();
  if (bits & kRedrawMessagesBit) {
    drawMessages();
    changed = true;  // a line was written
  }
  if (changed) gui_.app->Draw();
}

void GameScreen::drawMessages() {
  if (message_view_->IsScrollable()) message_view_->ScrollToEnd();
}

bool GameScreen::renderPlayerGUI() {
  std::shared_ptr<game::Game> joined = gui_.state.JoinedGame();
  if (!joined) {
    // Between sessions: nothing of the last game stays on screen.
    const bool field = SetIfChanged(*playfield_view_, shown_.playfield, "");
    return SetIfChanged(*side_view_, shown_.side, "") || field;
  }
  std::shared_ptr<mino::Matrix> local, preview;
  {
    std::lock_guard lock(*joined);
    if (joined->Players.empty()) return false;
    auto it = joined->Players.find(joined->LocalPlayer);
    if (it == joined->Players.end() || !it->second) return false;
    local = it->second->Matrix;
    preview = it->second->Preview;
  }
  if (!local) return false;
  bool changed = false;
  std::lock_guard render(gui_.render.mu);
  std::string& buffer = gui_.render.text;
  const std::shared_ptr<mino::Matrix> one[] = {local};
  renderMatrixes(buffer, one, Options());
  if (auto countdown = gui_.state.Countdown()) OverlayPlayfieldLabel(buffer, countdown->Labels());
  changed |= SetIfChanged(*playfield_view_, shown_.playfield, buffer);

  // The figures and the next shape, read under the playfield's lock alone.
  std::int64_t combo = 0, pending = 0, speed = 0;
  double timer = 0;
  bool over = false;
  std::shared_ptr<mino::Bag> bag;
  {
    std::lock_guard lock(*local);
    clock::TimePoint now = local->Now();
    if (local->Combo > 0 && local->ComboEnd > now) {
      combo = local->Combo;
      timer = std::chrono::duration<double>(local->ComboEnd - now).count() + 1;
    }
    pending = local->PendingGarbage;
    speed = local->Speed;
    over = local->GameOver;
    bag = local->Bag;
  }
  if (preview && bag) {
    std::shared_ptr<mino::Piece> piece = mino::NewPiece(bag->Next(), 0, 0);
    std::lock_guard lock(*preview);
    preview->ClearL();
    if (!over) {
      if (auto added = preview->add(*piece, piece->Solid, mino::Point{0, 0}, false); !added)
        logMessage("failed to render preview matrix: failed to add preview piece: " +
                   added.error().What());
    }
  }
  if (preview) {
    const std::shared_ptr<mino::Matrix> pv[] = {preview};
    renderMatrixes(buffer, pv, Options());
  } else {
    buffer.clear();
  }
  const std::string speed_text = fmt::format("{}{}", speed < 100 ? " " : "", speed);
  switch (scale_.load()) {
    case 3:
      buffer += fmt::format(
          "\n\n\n\n\n    Combo\n\n      {}\n\n\n\n\n\n    Timer\n\n      {:.0f}\n\n\n\n\n\n   "
          "Pending\n\n      {}\n\n\n\n\n\n    Speed\n\n     {}",
          combo, timer, pending, speed_text);
      break;
    case 2:
      buffer += fmt::format(
          "\n Combo\n\n   {}\n\n\n Timer\n\n   {:.0f}\n\n\nPending\n\n   {}\n\n\n Speed\n\n  {}",
          combo, timer, pending, speed_text);
      break;
    default:
      buffer += fmt::format(" Combo\n   {}\n\n Timer\n   {:.0f}\n\nPending\n   {}\n\n Speed\n  {}",
                            combo, timer, pending, speed_text);
  }
  changed |= SetIfChanged(*side_view_, shown_.side, buffer);
  return changed;
}

bool GameScreen::renderMultiplayerGUI() {
  std::shared_ptr<game::Game> joined = gui_.state.JoinedGame();
  if (!joined) return SetIfChanged(*opponents_view_, shown_.opponents, "");
  std::vector<std::shared_ptr<mino::Matrix>> list;
  {
    std::lock_guard lock(*joined);
    if (joined->LocalPlayer != 0 && joined->Players.size() > 1) {
      const int capacity = capacity_.load();
      // The table is ordered by identifier, so walking it gives ascending identifiers.
      for (const auto& [id, player] : joined->Players) {
        if (id == joined->LocalPlayer || !player || !player->Matrix) continue;
        list.push_back(player->Matrix);
        if (capacity > 0 && static_cast<int>(list.size()) >= capacity) break;
      }
    }
  }
  std::lock_guard render(gui_.render.mu);
  renderMatrixes(gui_.render.text, list, Options());
  return SetIfChanged(*opponents_view_, shown_.opponents, gui_.render.text);
}

void GameScreen::ForgetShown() { shown_ = {}; }

RenderOptions GameScreen::Options() const {
  return RenderOptions{scale_.load(), ghost_piece_.load(), details_.load()};
}

void GameScreen::ToggleDetails() {
  details_ = !details_;
  gui_.redraw->Request(event::DrawObject::DrawAll);
}

std::string GameScreen::ChatText() const { return chat_field_->GetText(); }

}  // namespace quadrel::client
