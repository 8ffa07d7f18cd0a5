#include "cmd/quadrel/client_e2e.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quadrel/config.h"
#include "cmd/quadrel/layout.h"

// The whole client (and server) as a player uses them, in a real terminal.

namespace quadrel::client {
namespace {

using namespace testing;
using Cells = std::set<std::pair<int, int>>;  // (column, row), row 0 at the bottom

constexpr int kE2eWidth = 80, kE2eHeight = 30;

std::vector<std::u32string> ScreenLines(const std::string& capture) {
  std::vector<std::u32string> lines(1);
  for (std::size_t i = 0; i < capture.size();) {
    const unsigned char c = static_cast<unsigned char>(capture[i]);
    if (c == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    const int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0xff >> (n + 1));
    for (int k = 1; k < n && i + k < capture.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(capture[i + k]) & 0x3f);
    lines.back().push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return lines;
}

// The filled cells of the own playfield (piece, ghost and locked cells alike) as drawn at the
// scale an 80x30 terminal gets: two full blocks per cell, one line per row.
Cells PlayfieldCells(const std::string& capture) {
  const Layout l = ComputeLayout(kE2eWidth, kE2eHeight, ScaleForSize(kE2eWidth, kE2eHeight));
  const auto lines = ScreenLines(capture);
  Cells cells;
  for (int r = 0; r < 20; ++r) {
    const std::size_t y = static_cast<std::size_t>(l.rows[0] + 1 + (19 - r));
    if (y >= lines.size()) continue;
    for (int c = 0; c < 10; ++c) {
      const std::size_t x = static_cast<std::size_t>(l.columns[0] + 2 + c * l.cell_width);
      if (x < lines[y].size() && lines[y][x] == U'\u2588') cells.insert({c, r});
    }
  }
  return cells;
}

// The cells below row 10 and above it: on a field without locked cells, the ghost and the
// falling piece right after it entered.
Cells Below(const Cells& cells, int row) {
  Cells out;
  for (const auto& c : cells)
    if (c.second < row) out.insert(c);
  return out;
}
Cells Above(const Cells& cells, int row) {
  Cells out;
  for (const auto& c : cells)
    if (c.second >= row) out.insert(c);
  return out;
}
// The cells moved to the origin: equal for a shape wherever it lies.
Cells Normalised(const Cells& cells) {
  if (cells.empty()) return cells;
  int mx = 99, my = 99;
  for (const auto& [x, y] : cells) mx = std::min(mx, x), my = std::min(my, y);
  Cells out;
  for (const auto& [x, y] : cells) out.insert({x - mx, y - my});
  return out;
}
int Top(const Cells& cells) {
  int top = -1;
  for (const auto& c : cells) top = std::max(top, c.second);
  return top;
}
int Left(const Cells& cells) {
  int left = 99;
  for (const auto& c : cells) left = std::min(left, c.first);
  return left;
}

class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
  // Waits until the pane shows text; fails the test with the screen otherwise.
  void Expect(const std::string& pane, const std::string& text) {
    bool ok = false;
    std::string screen = t.WaitFor(pane, [&](const std::string& s) { return s.find(text) != std::string::npos; }, &ok);
    ASSERT_TRUE(ok) << "no \"" << text << "\" on " << pane << ":\n" << screen;
  }
  // Waits until the own playfield satisfies done; gives its cells.
  Cells ExpectField(const std::string& pane, const std::function<bool(const Cells&)>& done,
                    const char* what) {
    bool ok = false;
    std::string screen = t.WaitFor(pane, [&](const std::string& s) { return done(PlayfieldCells(s)); }, &ok);
    EXPECT_TRUE(ok) << what << " on " << pane << ":\n" << screen;
    return PlayfieldCells(screen);
  }
  // Quits from the game screen and checks the orderly end.
  void QuitFromGame(const std::string& pane) {
    t.Keys(pane, "Escape");
    Expect(pane, "Resume");
    t.Keys(pane, "Down Down Enter");
    Expect(pane, "EXIT 0");
    const std::string screen = t.Capture(pane);
    EXPECT_NE(screen.find("BEFORE"), std::string::npos) << "the main screen is back:\n" << screen;
    EXPECT_EQ(t.SettingsBefore(pane), t.SettingsAfter(pane)) << "terminal settings restored";
  }
  // A piece has entered (cells in the upper half) and its ghost lies below.
  static bool PieceAndGhost(const Cells& c) {
    return Above(c, 10).size() == 4 && Below(c, 10).size() >= 4;
  }
  // Hard-drops the piece of field: it locks where its ghost was, and the next piece enters.
  Cells HardDrop(const std::string& pane, const Cells& field) {
    const Cells below = Below(field, 10);
    t.Keys(pane, "Up");
    return ExpectField(pane,
                       [&](const Cells& c) {
                         const Cells now = Below(c, 10);
                         return std::includes(now.begin(), now.end(), below.begin(), below.end()) &&
                                now.size() >= below.size() + 4 && Above(c, 10).size() == 4;
                       },
                       "the dropped piece locked and a new one");
  }

  TmuxSession t;
};

TEST_F(ClientEndToEnd, PracticeFromTheTitleToQuit) {
  t.Start("solo", {QUADREL_CLIENT_BINARY});
  Expect("solo", "Practice");
  t.Keys("solo", "Down Enter");
  Cells start = ExpectField("solo", PieceAndGhost, "a piece and its ghost");
  const Cells ghost = Below(start, 10);
  // Gravity: the piece comes down by itself.
  ExpectField("solo", [&](const Cells& c) { return Top(Above(c, 10)) < Top(Above(start, 10)); },
              "the piece falls");
  t.Keys("solo", "Left Left");
  Cells moved = ExpectField("solo", [&](const Cells& c) { return Left(Below(c, 10)) == Left(ghost) - 2; },
                            "the piece two columns to the left");
  HardDrop("solo", moved);

  t.Keys("solo", "Enter");
  t.Keys("solo", "/version", true);
  t.Keys("solo", "Enter");
  Expect("solo", "quadrel version 0.1.6");
  QuitFromGame("solo");
  EXPECT_TRUE(std::filesystem::exists(t.ConfigFile("solo"))) << t.ConfigFile("solo");
}

TEST_F(ClientEndToEnd, AKeyBoundInTheSettingsTurnsThePieceAndIsSaved) {
  t.Start("keys", {QUADREL_CLIENT_BINARY});
  Expect("keys", "Practice");
  t.Keys("keys", "Down Down Enter");  // Settings
  Expect("keys", "Game Settings");
  t.Keys("keys", "Down Enter");  // Game Settings
  Expect("keys", "Rotate CW");
  t.Keys("keys", "Tab Tab Enter");  // "Set" of Rotate CW
  Expect("keys", "Press desired key");
  t.Keys("keys", "c");
  bool ok = false;
  t.WaitFor("keys", [](const std::string& s) { return s.find("Press desired key") == std::string::npos; }, &ok);
  ASSERT_TRUE(ok) << t.Capture("keys");
  t.Keys("keys", "Tab Tab Tab Tab Tab Tab Enter");  // Save
  Expect("keys", "Player Settings");
  t.Keys("keys", "Escape");
  Expect("keys", "Practice");
  t.Keys("keys", "Down Enter");

  // The square looks the same turned: drop squares until another shape comes.
  Cells field;
  for (int tries = 0; tries < 8; ++tries) {
    field = ExpectField("keys", PieceAndGhost, "a piece and its ghost");
    const Cells shape = Normalised(Above(field, 10));
    if (shape != Cells{{0, 0}, {1, 0}, {0, 1}, {1, 1}}) break;
    HardDrop("keys", field);
  }
  // The ghost lies still while the piece falls; c turns both.
  const Cells ghost = Normalised(Below(field, 10));
  t.Keys("keys", "c");
  ExpectField("keys", [&](const Cells& c) {
    const Cells g = Normalised(Below(c, 10));
    return g.size() == ghost.size() && g != ghost;
  }, "the piece turned");
  QuitFromGame("keys");

  AppConfig saved;
  auto read = readConfig(t.ConfigFile("keys").string(), saved);
  ASSERT_TRUE(read.has_value()) << read.error().What();
  ASSERT_TRUE(saved.Input.contains("rotate-cw"));
  EXPECT_EQ(saved.Input.at("rotate-cw"), (std::vector<std::string>{"x", "X", "c"}));
}

// The names of the games listed on a game list screen, in order.
std::vector<std::string> ListedNames(const std::string& capture) {
  std::vector<std::string> names;
  std::istringstream in(capture);
  std::string line;
  bool rows = false;
  while (std::getline(in, line)) {
    if (line.find("Players") != std::string::npos && line.find("Game") != std::string::npos) {
      rows = true;
      continue;
    }
    if (!rows) continue;
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) break;
    // "name<spaces>players": the name is what comes before the run of spaces.
    const auto end = line.find("  ", first);
    names.push_back(line.substr(first, end == std::string::npos ? std::string::npos : end - first));
  }
  return names;
}

// A server and two players in one of its games, the match running.
class MatchEndToEnd : public ClientEndToEnd {
 protected:
  void StartMatch() {
    const std::string sock = (t.Dir() / "server.sock").string();
    t.Start("server", {QUADREL_SERVER_BINARY, "--listen-socket", sock});
    const auto deadline = std::chrono::steady_clock::now() + kScreenDeadline;
    while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(sock)) << t.Capture("server");

    std::string game;
    for (const std::string pane : {"alice", "bob"}) {
      t.Start(pane, {QUADREL_CLIENT_BINARY, "--server", sock, "--nick", pane});
      Expect(pane, "Play");
      t.Keys(pane, "Enter");
      Expect(pane, "Found ");
      const auto names = ListedNames(t.Capture(pane));
      ASSERT_FALSE(names.empty()) << t.Capture(pane);
      if (game.empty()) game = names.front();
      const auto at = std::find(names.begin(), names.end(), game);
      ASSERT_NE(at, names.end()) << game << " not listed for " << pane << ":\n" << t.Capture(pane);
      for (auto i = names.begin(); i != at; ++i) t.Keys(pane, "Down");
      t.Keys(pane, "Enter");
    }
    for (const std::string pane : {"alice", "bob"})
      ExpectField(pane, PieceAndGhost, "the match started: a piece and its ghost");
  }
};

TEST_F(MatchEndToEnd, TwoPlayersJoinThroughTheListAndATopOutEndsTheMatch) {
  StartMatch();
  if (HasFatalFailure()) return;
  // Pieces dropped on one another reach the top: alice is out, bob wins.
  for (int i = 0; i < 40; ++i) t.Keys("alice", "Up");
  Expect("alice", "Winner: bob");
  Expect("bob", "Winner: bob");
}

TEST_F(MatchEndToEnd, TheServerGoneTheClientSaysSoAndStaysUsable) {
  StartMatch();
  if (HasFatalFailure()) return;
  t.Keys("server", "C-c");
  for (const std::string pane : {"alice", "bob"}) Expect(pane, "* Connection to server lost");
  // The playfield no longer moves: nothing falls for two gravity periods and more.
  const Cells before = PlayfieldCells(t.Capture("alice"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(PlayfieldCells(t.Capture("alice")), before) << t.Capture("alice");
  QuitFromGame("alice");
  QuitFromGame("bob");
}

}  // namespace
}  // namespace quadrel::client
