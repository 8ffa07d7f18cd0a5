#include "cmd/quadrel/game_screen.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/quadrel/countdown.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/pause.h"
#include "cmd/quadrel/side_panel.h"
#include "cmd/quadrel/widget_kinds.h"
#include "pkg/game/game.h"
#include "pkg/mino/piece.h"
#include "toolkit/application.h"

namespace quadrel::client {

namespace {

// Short enough for the chat row of a 60-column terminal; the help lists the keys as bound.
constexpr std::string_view kChatHint = "Press Enter to chat, F1 or ? for keys and commands";

// Writes text into a view unless it already shows exactly that; gives whether it changed.
bool SetIfChanged(toolkit::TextView& view, std::string& last, const std::string& text) {
  if (text == last) return false;
  last = text;
  view.Clear();
  view.Write(text);
  return true;
}

// The player in the playfield column beside the side panel: the local one, or for a
// spectator the first of the game (the others are drawn to the right of it, so everyone
// shows). The game's lock held.
std::int32_t FeaturedPlayerL(const game::Game& g) {
  if (!g.Watching) return g.LocalPlayer;
  return g.Players.empty() ? 0 : g.Players.begin()->first;
}

}  // namespace

GameScreen::GameScreen(Gui& gui) : gui_(gui), trace_(PieceTrace::FromEnvironment()) {
  scale_ = gui.state.FixedScale() ? std::clamp(gui.fixed_scale, 1, 3) : 1;
  chat_field_ = std::make_shared<toolkit::InputField>();
  chat_field_->SetLabel("> ")
      .SetFieldWidth(0)
      .SetFieldBackgroundColor(term::Color::Default())
      .SetFieldTextColor(term::Color::Default())
      .SetMaxBytes(kMaxChatBytes);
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
  message_view_->SetMaxLines(kMessageHistoryLines, kMessageHistoryBytes)
      .SetWrapIndent(kContinuationIndent);
  toolkit::Grid& g = *grid_;
  g.AddItem(filler_, 0, 0, 1, 4, 0, 0, false);
  g.AddItem(playfield_view_, 1, 1, 1, 1, 0, 0, false);
  g.AddItem(side_view_, 1, 2, 1, 1, 0, 0, false);
  g.AddItem(opponents_view_, 1, 3, 1, 1, 0, 0, false);
  g.AddItem(chat_field_, 2, 1, 1, 3, 0, 0, false);
  g.AddItem(message_view_, 3, 1, 1, 3, 0, 0, false);
  help_ = std::make_unique<HelpOverlay>(gui, grid_);
}

void GameScreen::Show() {
  help_->Close();
  gui_.app->SetRoot(help_->Root(), true);
  gui_.app->SetFocus(nullptr);
  // What changed while another screen was shown (a pause that ended, say) shows at once.
  gui_.redraw->Request(event::DrawObject::DrawAll);
}

void GameScreen::handleResize(int width, int height) {
  if (last_size_ == term::Size{width, height}) return;
  last_size_ = {width, height};
  layout_ = ComputeLayout(width, height,
                          gui_.state.FixedScale() ? std::clamp(gui_.fixed_scale, 1, 3) : 0);
  scale_ = layout_.scale;
  log_height_ = layout_.log_height;
  // A margin of 0 takes no cells (a 0 would be a proportional share).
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
  // A notice longer than the view (a winner and the whole table of results) shows from its
  // start, where the winner's name is; PgDn shows the rest.
  if (message_view_->IsScrollable()) message_view_->ScrollToLastLine();
}

bool GameScreen::renderPlayerGUI() {
  std::shared_ptr<game::Game> joined = gui_.state.JoinedGame();
  if (!joined) {
    // Between sessions: nothing of the last game stays on screen.
    const bool field = SetIfChanged(*playfield_view_, shown_.playfield, "");
    return SetIfChanged(*side_view_, shown_.side, "") || field;
  }
  std::shared_ptr<mino::Matrix> local, preview;
  bool watching = false;
  {
    std::lock_guard lock(*joined);
    watching = joined->Watching;
    auto it = joined->Players.find(FeaturedPlayerL(*joined));
    if (it != joined->Players.end() && it->second) {
      local = it->second->Matrix;
      preview = it->second->Preview;
    }
  }
  bool changed = false;
  std::lock_guard render(gui_.render.mu);
  std::string& buffer = gui_.render.text;
  if (watching) {
    // No figures of one's own, and no next piece: the players' bags are theirs.
    buffer.clear();
    if (local) {
      const std::shared_ptr<mino::Matrix> one[] = {local};
      renderMatrixes(buffer, one, Options());
    }
    changed |= SetIfChanged(*playfield_view_, shown_.playfield, buffer);
    buffer = std::string(kWatchingPanel);
    changed |= SetIfChanged(*side_view_, shown_.side, buffer);
    return changed;
  }
  if (!local) return false;
  if (auto pause = gui_.state.Pause(); pause && pause->Paused()) {
    // The field stays hidden while the game waits.
    static constexpr std::string_view kByPlayer[] = {"Paused", "", "P resumes"};
    static constexpr std::string_view kByScreen[] = {"Paused"};
    if (pause->PausedByPlayer())
      renderPausedPlayfield(buffer, local, Options(), kByPlayer);
    else
      renderPausedPlayfield(buffer, local, Options(), kByScreen);
  } else {
    const std::shared_ptr<mino::Matrix> one[] = {local};
    renderMatrixes(buffer, one, Options());
    if (trace_) {
      auto screen = gui_.app->GetScreen();
      trace_->Frame(gui_.clock->Now(), *local,
                    screen && screen->KeyEvents() == term::KeyEventSupport::kActive);
    }
    if (auto countdown = gui_.state.Countdown()) OverlayPlayfieldLabel(buffer, countdown->Labels());
  }
  changed |= SetIfChanged(*playfield_view_, shown_.playfield, buffer);

  // The figures and the next shape, read under the playfield's lock alone.
  SideFigures figures;
  bool over = false;
  std::shared_ptr<mino::Bag> bag;
  {
    std::lock_guard lock(*local);
    clock::TimePoint now = local->Now();
    if (local->Combo > 0 && local->ComboEnd > now) {
      figures.combo = local->Combo;
      figures.timer = std::chrono::duration<double>(local->ComboEnd - now).count() + 1;
    }
    figures.pending = local->PendingGarbage;
    figures.speed = local->Speed;
    figures.lines = local->MatchLines;
    figures.pieces = local->MatchPieces;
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
  buffer += SidePanelFigures(scale_.load(), figures);
  changed |= SetIfChanged(*side_view_, shown_.side, buffer);
  return changed;
}

bool GameScreen::renderMultiplayerGUI() {
  std::shared_ptr<game::Game> joined = gui_.state.JoinedGame();
  if (!joined) return SetIfChanged(*opponents_view_, shown_.opponents, "");
  std::vector<std::shared_ptr<mino::Matrix>> list;
  {
    std::lock_guard lock(*joined);
    const std::int32_t featured = FeaturedPlayerL(*joined);
    if (featured != 0 && joined->Players.size() > 1) {
      // The table is ordered by identifier, so walking it gives ascending identifiers.
      for (const auto& [id, player] : joined->Players) {
        if (id == featured || !player || !player->Matrix) continue;
        list.push_back(player->Matrix);
      }
    }
  }
  const int count = static_cast<int>(list.size());
  const int shown = OpponentsShown(layout_, count);
  list.resize(static_cast<std::size_t>(shown));
  std::lock_guard render(gui_.render.mu);
  std::string& text = gui_.render.text;
  renderMatrixes(text, list, Options());
  if (shown < count) {
    // The others are counted on the line of the names.
    if (shown == 0) text.assign(static_cast<std::size_t>(PlayfieldLines(layout_.scale) - 1), '\n');
    fmt::format_to(std::back_inserter(text), "{}+{}", shown > 0 ? "  " : "", count - shown);
  }
  return SetIfChanged(*opponents_view_, shown_.opponents, text);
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
