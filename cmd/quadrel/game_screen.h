#pragma once
// The game screen: the player's own playfield, the side panel (next piece and its figures,
// side_panel.h), the opponents' playfields (as many as fit, then "+N" for the others), the
// chat line and the message view; its layout from the terminal size (layout.h), and the
// renders that redraws ask for (redraw.h). A spectator (game::Game::Watching) has no
// playfield: the first player of the game takes the own playfield's place, the others
// follow it, and the side panel says that the client watches.
//
// Threads. Widgets change on the terminal application's thread only. logMessage and
// setInputStatus may be called from any thread. The layout changes only in handleResize
// (application thread); the flags are atomics because the key handler and the renders read
// them, and tests set them from the test thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quadrel/help_overlay.h"
#include "cmd/quadrel/layout.h"
#include "cmd/quadrel/matrix_text.h"
#include "cmd/quadrel/message_log.h"
#include "cmd/quadrel/piece_trace.h"
#include "toolkit/box.h"
#include "toolkit/grid.h"
#include "toolkit/input_field.h"
#include "toolkit/overlay.h"
#include "toolkit/term/screen.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

struct Gui;

// The side panel of a spectator.
inline constexpr std::string_view kWatchingPanel = "\nWatching";

// The message view keeps about the last this many lines and bytes (a peer may send lines
// without end), and starts the rows that continue a wrapped line this many cells in, so that
// the rest of a chat line cannot pass for a line of its own (every line starts with its time).
inline constexpr std::size_t kMessageHistoryLines = 2000;
inline constexpr std::size_t kMessageHistoryBytes = std::size_t{1} << 20;
inline constexpr int kContinuationIndent = 2;
// The chat line takes at most this many bytes, typed or pasted.
inline constexpr std::size_t kMaxChatBytes = 4096;

class GameScreen {
 public:
  // Builds the widgets and places them in the grid; the grid's rows and columns come with the
  // first handleResize.
  explicit GameScreen(Gui& gui);
  GameScreen(const GameScreen&) = delete;
  GameScreen& operator=(const GameScreen&) = delete;

  // Makes the grid (with the help over it, closed) the root with no widget focused.
  void Show();

  // Recomputes the layout from the terminal size and asks for a redraw of everything;
  // nothing when the size is unchanged. The renders read the layout on the same thread.
  void handleResize(int width, int height);
  // Opens or closes the chat line (any thread: the change of the field and of the focus runs
  // on the application's thread). Either way the chat field is emptied.
  void setInputStatus(bool active);
  // Appends one timestamped line to the message view and asks for its redraw. Any thread.
  void logMessage(std::string_view text);

  // What a redraw with these bits asks for (redraw.h): the renders, and a frame when a view
  // changed.
  void Render(unsigned bits);
  // The message view follows the end of its text again; a newest line longer than the view
  // shows from its start.
  void drawMessages();
  // The own playfield and side panel; the opponents. Each gives whether a view's text
  // changed (an unchanged text is not written again, so an unchanged screen is not drawn).
  bool renderPlayerGUI();
  bool renderMultiplayerGUI();
  // Forgets what the views show: the next renders write every view again (measurements).
  void ForgetShown();

  // How playfields are rendered now: the scale, the ghost-piece setting, the details flag.
  RenderOptions Options() const;
  // The ghost-piece setting (on at start, not saved): changed by the game settings form.
  bool GhostPiece() const { return ghost_piece_.load(); }
  void SetGhostPiece(bool on) { ghost_piece_.store(on); }
  // Tab on the game screen: figures instead of names under playfields, or back.
  void ToggleDetails();

  bool ChatOpen() const { return chat_input_.load(); }
  std::string ChatText() const;
  int LogHeight() const { return log_height_.load(); }
  const Layout& CurrentLayout() const { return layout_; }

  // The help over the grid (F1 or ?).
  HelpOverlay& Help() { return *help_; }

  // Its widgets: the root while the game screen is shown is the grid with the help over it;
  // the key handler and tests use the others.
  const std::shared_ptr<toolkit::Overlay>& Root() const { return help_->Root(); }
  const std::shared_ptr<toolkit::Grid>& Grid() const { return grid_; }
  const std::shared_ptr<toolkit::InputField>& ChatField() const { return chat_field_; }
  const std::shared_ptr<toolkit::TextView>& MessageView() const { return message_view_; }

 private:
  Gui& gui_;

  std::shared_ptr<toolkit::Box> filler_;  // paints the default background
  std::shared_ptr<toolkit::Grid> grid_;
  std::shared_ptr<toolkit::TextView> playfield_view_;  // the player's own playfield
  std::shared_ptr<toolkit::TextView> side_view_;       // next piece and figures
  std::shared_ptr<toolkit::TextView> opponents_view_;  // the other players
  std::shared_ptr<toolkit::InputField> chat_field_;
  std::shared_ptr<toolkit::TextView> message_view_;

  Layout layout_;               // from the last terminal size
  term::Size last_size_{0, 0};  // {0, 0}: no layout yet
  std::atomic<int> scale_{1};   // 1, 2 or 3; ClientState's when FixedScale
  std::atomic<bool> details_{false};
  std::atomic<bool> ghost_piece_{true};
  std::atomic<bool> chat_input_{false};  // the chat line is open
  std::atomic<int> log_height_{1};       // visible lines of the message view, >= 1

  // What the playfield views show now (application thread).
  struct Shown {
    std::string playfield, side, opponents;
  } shown_;

  MessageLog log_;
  std::unique_ptr<HelpOverlay> help_;
  std::unique_ptr<PieceTrace> trace_;  // with QUADREL_PIECE_TRACE only (piece_trace.h)
};

}  // namespace quadrel::client
