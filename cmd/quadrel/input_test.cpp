/*
 * Tests the key routing with fake screens and the action handlers with a real game on a manual
 * clock. FakeScreens records each hook call in one list, so a test can compare which hooks ran and
 * in what order. The routing tests put one key at a time through handleKeypress or the handler
 * made from it. The action tests install the handlers, join a game and read the piece back after
 * each key, moving time by hand so that repeats fall on exact milliseconds.
 */
#include "cmd/quadrel/input.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/game/game.h"
#include "pkg/mino/matrix.h"
#include "toolkit/text_view.h"

namespace quadrel::client {
namespace {

using term::KeyEvent;

// The kind keeps its default, a press, in both helpers; tests of repeats and releases set it
// afterwards.
KeyEvent InputKey(term::Key k) { return KeyEvent{k, 0, term::kModNone}; }
KeyEvent InputRune(char32_t r) { return KeyEvent{term::kKeyRune, r, term::kModNone}; }

// Screens that only record what the key handler asks of them.
struct FakeScreens {
  // Several may be true at once, as when the title is up over an open chat line.
  bool capturing = false, title = false, help = false, chat = false;
  std::string chat_text;
  std::vector<std::string> calls;
  toolkit::TextView view;

  // The hooks point back into this object, so it must outlive them and stay in place; changing a
  // flag later changes what they answer.
  InputHooks Hooks() {
    InputHooks h;
    h.capturing = [this] { return capturing; };
    h.capture = [this](const KeyEvent&) -> std::optional<KeyEvent> {
      calls.push_back("capture");
      return std::nullopt;
    };
    h.title_visible = [this] { return title; };
    h.title_keys = [this](const KeyEvent& ev) -> std::optional<KeyEvent> {
      calls.push_back("title");
      // Giving characters back lets the test tell a title key that was used from one that goes on
      // to the focused widget.
      if (ev.key == term::kKeyRune) return ev;  // a form field's character
      return std::nullopt;
    };
    h.set_title_visible = [this](bool v) { calls.push_back(v ? "title on" : "title off"); };
    h.chat_open = [this] { return chat; };
    h.set_input_status = [this](bool v) { calls.push_back(v ? "chat on" : "chat off"); };
    h.chat_text = [this] { return chat_text; };
    h.toggle_details = [this] { calls.push_back("details"); };
    h.message_view = [this] { return &view; };
    h.log_height = [] { return 10; };
    h.help_open = [this] { return help; };
    h.open_help = [this] { calls.push_back("open help"); };
    h.help_keys = [this](const KeyEvent&) { calls.push_back("help"); };
    h.bindings = [this](const KeyEvent& ev) -> std::optional<KeyEvent> {
      calls.push_back("bindings");
      // The one bound key: z is used up, and anything else comes back as unbound.
      if (ev.rune == U'z') return std::nullopt;  // bound
      return ev;
    };
    return h;
  }
};

TEST(HandleKeypressTest, ModesDecideInTheirOrder) {
  // The order matters: the loop below compares modes with <= to set the flags, so it must match
  // the order in which handleKeypress checks them.
  enum Mode { kCapture, kTitle, kHelp, kChat, kGame };
  struct Case {
    Mode mode;
    KeyEvent key;
    bool given_back;
    std::vector<std::string> calls;
    int draws = 0;
  };
  // The p row expects no draw: the fresh state has no game to pause, so the key is used for a
  // message and TogglePause returns before its redraw.
  const Case cases[] = {
      // The capture takes every key, even with the title or the chat line up.
      {kCapture, InputKey(term::kKeyEsc), false, {"capture"}},
      {kCapture, KeyEvent{term::kKeyCtrlC, 3, term::kModCtrl}, false, {"capture"}},
      {kTitle, InputKey(term::kKeyEnter), false, {"title"}},
      {kTitle, InputRune(U'a'), true, {"title"}},
      // The help takes every key while it is open, a bound one too.
      {kHelp, InputKey(term::kKeyEsc), false, {"help"}},
      {kHelp, InputRune(U'z'), false, {"help"}},
      {kHelp, InputKey(term::kKeyPgDn), false, {"help"}},
      {kChat, InputKey(term::kKeyEsc), false, {"chat off"}},
      {kChat, InputKey(term::kKeyF1), true, {}},
      {kChat, InputKey(term::kKeyTab), true, {}},
      {kChat, InputRune(U'z'), true, {}},
      {kChat, InputKey(term::kKeyPgUp), false, {}, 1},
      {kGame, InputKey(term::kKeyTab), false, {"details"}, 1},
      {kGame, InputKey(term::kKeyEnter), false, {"chat on"}},
      {kGame, InputKey(term::kKeyEsc), false, {"title on"}},
      {kGame, InputKey(term::kKeyPgDn), false, {}, 1},
      {kGame, InputRune(U'z'), false, {"bindings"}},
      {kGame, InputRune(U'q'), true, {"bindings"}},
      // F1 opens the help; ? and P are the client's only when no binding takes them.
      {kGame, InputKey(term::kKeyF1), false, {"open help"}},
      {kGame, InputRune(U'?'), false, {"bindings", "open help"}},
      {kGame, InputRune(U'p'), false, {"bindings"}},
      // Ctrl-C goes on to the application, which quits, whatever the file binds.
      {kGame, KeyEvent{term::kKeyCtrlC, 3, term::kModCtrl}, true, {}},
  };
  for (const auto& c : cases) {
    FakeScreens screens;
    screens.capturing = c.mode == kCapture;
    // Each mode also raises the flags of the modes after it. For kTitle the title, help and chat
    // flags are all true, and only "title" may be recorded, which proves that the earlier mode
    // wins.
    screens.title = c.mode <= kTitle;
    screens.help = c.mode <= kHelp;
    screens.chat = c.mode <= kChat;
    ClientState state;
    int draws = 0;
    state.SetDrawSink([&](event::DrawObject d) {
      EXPECT_EQ(d, event::DrawObject::DrawAll);
      ++draws;
    });
    ChatState chat;
    auto out = handleKeypress(state, screens.Hooks(), chat, c.key);
    // Names the failing row by its mode number and key.
    const std::string what = std::to_string(c.mode) + " " + term::DescribeEvent(c.key);
    EXPECT_EQ(out.has_value(), c.given_back) << what;
    if (out) {
      EXPECT_EQ(*out, c.key) << what;
    }
    EXPECT_EQ(screens.calls, c.calls) << what;
    EXPECT_EQ(draws, c.draws) << what;
  }
}

// The keys the settings refuse to bind are exactly those the game screen never gives to the
// key-binding table, with any modifiers.
TEST(HandleKeypressTest, ReservedKeysNeverReachTheBindings) {
  // The modifiers on Enter and PgDn show that a reserved key stays reserved with them, while
  // Ctrl-D shows that a control key is not reserved as such.
  const struct {
    KeyEvent key;
    bool reserved;
  } cases[] = {
      {KeyEvent{term::kKeyCtrlC, 3, term::kModCtrl}, true},
      {InputKey(term::kKeyEnter), true},
      {KeyEvent{term::kKeyEnter, 13, term::kModAlt}, true},
      {InputKey(term::kKeyEsc), true},
      {InputKey(term::kKeyTab), true},
      {InputKey(term::kKeyPgUp), true},
      {KeyEvent{term::kKeyPgDn, 0, term::kModCtrl}, true},
      {InputKey(term::kKeyBacktab), false},
      {InputKey(term::kKeyUp), false},
      {KeyEvent{term::kKeyCtrlD, 4, term::kModCtrl}, false},
      {InputRune(U'z'), false},
      {InputKey(term::kKeyF1), true},
      {InputKey(term::FunctionKey(2)), false},
  };
  for (const auto& c : cases) {
    const std::string what = term::DescribeEvent(c.key);
    EXPECT_EQ(ReservedKeyUse(c.key).has_value(), c.reserved) << what;
    // All mode flags are false here, so the key meets the game screen, the only place where a
    // press can reach the bindings.
    FakeScreens screens;
    ClientState state;
    ChatState chat;
    handleKeypress(state, screens.Hooks(), chat, c.key);
    const bool reached =
        std::find(screens.calls.begin(), screens.calls.end(), "bindings") != screens.calls.end();
    // Checked in both directions: a reserved key must not reach the bindings, and an unreserved
    // one must, or the settings would refuse a key that could be bound.
    EXPECT_EQ(reached, !c.reserved) << what;
  }
}

TEST(HandleKeypressTest, EnterHandlesTheChatLineThenClosesIt) {
  FakeScreens screens;
  screens.chat = true;
  screens.chat_text = "/version";
  ClientState state;
  std::vector<std::string> logged;
  // Logging goes into the same list as the hook calls, so the list shows that the line was handled
  // before the chat closed.
  state.SetMessageSink([&](std::string line) {
    logged.push_back(line);
    screens.calls.push_back("log");
  });
  auto handler = MakeKeyHandler(state, screens.Hooks());
  EXPECT_FALSE(handler(InputKey(term::kKeyEnter)));
  EXPECT_EQ(screens.calls, (std::vector<std::string>{"log", "chat off"}));
  // Holds the version text, so it has to change along with the version.
  EXPECT_EQ(logged, std::vector<std::string>{"quadrel version 0.1.6"});
}

TEST(HandleKeypressTest, PagingMovesTheMessageViewByTheLogHeight) {
  FakeScreens screens;
  ClientState state;
  ChatState chat;
  // Starts away from the top so that there is room to page up.
  screens.view.ScrollTo(20, 0);
  handleKeypress(state, screens.Hooks(), chat, InputKey(term::kKeyPgUp));
  // With a log height of 10 a page is 8 rows, 20 to 12, so two rows stay in sight; paging down
  // returns to 20.
  EXPECT_EQ(screens.view.GetScrollOffset().first, 12);
  screens.chat = true;  // paging works with the chat line open too
  handleKeypress(state, screens.Hooks(), chat, InputKey(term::kKeyPgDn));
  EXPECT_EQ(screens.view.GetScrollOffset().first, 20);
}

TEST(ActionHandlersTest, MoveTheJoinedGamesPieceOrGiveTheKeyBack) {
  ClientState state;
  InstallActionHandlers(state);
  ASSERT_EQ(state.ActionHandlers().size(), 6u);
  // Any key would do, as the handlers are called directly and do not look at which key it is.
  const KeyEvent key = InputRune(U'h');
  for (const auto& [action, handler] : state.ActionHandlers())
    EXPECT_EQ(handler(key), key) << action << " without a game gives the key back";

  // Time stands still unless the test moves it, so the piece changes column only through the
  // handlers.
  auto clk = std::make_shared<clock::ManualClock>();
  auto g = *game::NewGame(
      4, [](const game::GameCommandAny&) {}, nullptr, nullptr, clk);
  {
    std::lock_guard lock(*g);
    g->LocalPlayer = 1;
  }
  g->processUpdateGame({.Players = {{1, "me"}}});
  g->Start(99);
  clk->RunDue();
  state.SetJoinedGame(g);
  // Takes the game's lock before the matrix's, and reads the matrix afresh on each call.
  auto x = [&] {
    std::lock_guard lock(*g);
    auto m = g->Players.at(1)->Matrix;
    std::lock_guard ml(*m);
    return m->P->Position.X;
  };
  const auto x0 = x();
  // An empty result means the key was used. No held input was installed, so the move is done by
  // the time the handler returns.
  EXPECT_FALSE(state.ActionHandlers().at("move-left")(key));
  EXPECT_EQ(x(), x0 - 1);
  EXPECT_FALSE(state.ActionHandlers().at("move-right")(key));
  EXPECT_EQ(x(), x0);
  g->StopTimers();
}

}  // namespace
// Where releases arrive, a held Left moves once, then after DAS once per ARR until released,
// in the client's own virtual time; a tap moves one column; a rotation acts on its press only.
// Without releases the keys act as before, one move per press.
TEST(ActionHandlersTest, HeldMovesRepeatOnTheClientsOwnClockWhereReleasesArrive) {
  using namespace std::chrono_literals;
  auto clk = std::make_shared<clock::ManualClock>();
  bool releases = true;
  auto held = std::make_shared<HeldKeyInput>();
  // The repeat and the game share one clock, so a single Advance drives both.
  held->strand = clk;
  // Reads the local variable, so the test can switch release reporting off and on without
  // installing the handlers again.
  held->releases = [&] { return releases; };
  held->settings = {.das = 133ms, .arr = 33ms, .hold_limit = 10s};
  ClientState state;
  InstallActionHandlers(state, held);
  auto g = *game::NewGame(
      4, [](const game::GameCommandAny&) {}, nullptr, nullptr, clk);
  {
    std::lock_guard lock(*g);
    g->LocalPlayer = 1;
  }
  g->processUpdateGame({.Players = {{1, "me"}}});
  g->Start(99);
  clk->RunDue();
  state.SetJoinedGame(g);
  // Gives the column and the rotation together, read under the game's lock and then the matrix's.
  auto piece = [&] {
    std::lock_guard lock(*g);
    auto m = g->Players.at(1)->Matrix;
    std::lock_guard ml(*m);
    return std::pair{m->P->Position.X, m->P->Rotation};
  };
  auto left = [&](term::KeyKind kind) {
    KeyEvent k = InputKey(term::kKeyLeft);
    k.kind = kind;
    return state.ActionHandlers().at("move-left")(k);
  };
  auto right = [&](term::KeyKind kind) {
    KeyEvent k = InputKey(term::kKeyRight);
    k.kind = kind;
    return state.ActionHandlers().at("move-right")(k);
  };
  const int x0 = piece().first;

  EXPECT_FALSE(right(term::KeyKind::kPress));  // a tap
  // The press was only posted to the strand; nothing moves until the clock runs it.
  clk->RunDue();
  EXPECT_EQ(piece().first, x0 + 1);
  // 50 ms is short of the 133 ms DAS, so the release comes before the first repeat; the second
  // that follows would show any repeat left running.
  clk->Advance(50ms);
  EXPECT_FALSE(right(term::KeyKind::kRelease));
  clk->Advance(1s);
  EXPECT_EQ(piece().first, x0 + 1) << "a tap moves one column";

  EXPECT_FALSE(left(term::KeyKind::kPress));  // held
  clk->RunDue();
  // The tap left the piece at x0 + 1, so the first step of the held Left brings it back to x0.
  EXPECT_EQ(piece().first, x0);
  clk->Advance(132ms);
  EXPECT_EQ(piece().first, x0) << "nothing before DAS";
  // 132 + 1 = 133 ms since the press, exactly the DAS.
  clk->Advance(1ms);
  EXPECT_EQ(piece().first, x0 - 1);
  EXPECT_FALSE(left(term::KeyKind::kRepeat));  // the terminal's repeat moves nothing itself
  // One ARR after the first repeat. The terminal's own repeat just before neither adds a step nor
  // restarts the DAS wait.
  clk->Advance(33ms);
  EXPECT_EQ(piece().first, x0 - 2);
  EXPECT_FALSE(left(term::KeyKind::kRelease));
  // At 33 ms a step, a repeat that missed the release would try some 30 more moves in this second.
  clk->Advance(1s);
  EXPECT_EQ(piece().first, x0 - 2) << "released";

  const auto rotation = piece().second;
  KeyEvent rotate = InputRune(U'x');
  // No press comes before these two, so any turn of the piece would be their doing.
  rotate.kind = term::KeyKind::kRepeat;
  EXPECT_FALSE(state.ActionHandlers().at("rotate-cw")(rotate));
  rotate.kind = term::KeyKind::kRelease;
  EXPECT_FALSE(state.ActionHandlers().at("rotate-cw")(rotate));
  EXPECT_EQ(piece().second, rotation) << "a rotation acts on its press only";

  releases = false;  // a terminal without releases: one move per press, at once
  EXPECT_FALSE(left(term::KeyKind::kPress));
  // Checked without running the clock first: with no releases the handler moves the piece itself
  // instead of posting.
  EXPECT_EQ(piece().first, x0 - 3);
  clk->Advance(1s);
  EXPECT_EQ(piece().first, x0 - 3);

  // Values from the settings reach the repeat and apply from the next press.
  releases = true;
  SetHeldKeySettings(*held, {.das = 50ms, .arr = 10ms, .hold_limit = 10s});
  // The new settings are posted as well; this lets them take effect before the next press.
  clk->RunDue();
  EXPECT_FALSE(right(term::KeyKind::kPress));
  clk->RunDue();
  // From x0 - 3 the press moves to x0 - 2, the first repeat at 50 ms to x0 - 1 and the next one 10
  // ms later to x0.
  EXPECT_EQ(piece().first, x0 - 2);
  clk->Advance(49ms);
  EXPECT_EQ(piece().first, x0 - 2);
  clk->Advance(1ms);
  EXPECT_EQ(piece().first, x0 - 1) << "the new DAS";
  clk->Advance(10ms);
  EXPECT_EQ(piece().first, x0) << "the new ARR";
  EXPECT_FALSE(right(term::KeyKind::kRelease));
  clk->Advance(1s);
  // Still x0 a second later, so the release also ends a repeat that runs on the new settings.
  EXPECT_EQ(piece().first, x0);
  g->StopTimers();
}

}  // namespace quadrel::client
