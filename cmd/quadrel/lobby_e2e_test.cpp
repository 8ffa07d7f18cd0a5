#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quadrel/client_e2e.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/game_list.h"

// The way in and out of games, as a player goes it, in a real terminal with the real client
// and server: refused joins, a server that goes away and comes back, Leave game, Join by IP.
// With QUADREL_E2E_CAPTURES set to a directory, each scenario's screens are written there.

namespace quadrel::client {
namespace {

using namespace testing;

// A captured line as characters (the title's pieces beside the list are not ASCII).
std::u32string Chars(const std::string& line) {
  std::u32string out;
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0xff >> (n + 1));
    for (int k = 1; k < n && i + k < line.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3f);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// The names of the games listed on a game list screen, in order: the name column under the
// header's "Game".
std::vector<std::string> ListedGames(const std::string& capture) {
  std::vector<std::string> names;
  std::istringstream in(capture);
  std::string line;
  std::size_t column = std::u32string::npos;
  while (std::getline(in, line)) {
    const std::u32string chars = Chars(line);
    if (column == std::u32string::npos) {
      if (line.find("Players") != std::string::npos && line.find("Speed") != std::string::npos)
        column = chars.find(U"Game");
      continue;
    }
    if (chars.size() <= column) break;
    std::string name;
    for (std::size_t x = column; x < std::min(chars.size(), column + 18); ++x)
      name += chars[x] < 0x80 ? static_cast<char>(chars[x]) : '?';
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.empty()) break;
    names.push_back(name);
  }
  return names;
}

// A row of the list as shown: the name in 18 columns, the players right-aligned in 8.
std::string ListRow(const std::string& name, const std::string& players) {
  return name + std::string(18 - name.size() + 8 - players.size(), ' ') + players;
}

class LobbyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
  // Waits until the pane shows text; fails the test with the screen otherwise. After a
  // failure the rest of the scenario is not waited for.
  void Expect(const std::string& pane, const std::string& text) {
    if (HasFailure()) return;
    bool ok = false;
    std::string screen = t.WaitFor(
        pane, [&](const std::string& s) { return s.find(text) != std::string::npos; }, &ok);
    ASSERT_TRUE(ok) << "no \"" << text << "\" on " << pane << ":\n" << screen;
  }
  // Keeps the pane's screen for the record, under name.
  void Keep(const std::string& pane, const std::string& name) {
    const char* dir = std::getenv("QUADREL_E2E_CAPTURES");
    if (!dir || !*dir || HasFailure()) return;
    std::filesystem::create_directories(dir);
    std::ofstream(std::filesystem::path(dir) / (name + ".txt")) << t.Capture(pane);
  }
  // A server in a pane of its own on sock; waits until it listens.
  void StartServer(const std::string& pane, const std::string& sock) {
    t.Start(pane, {QUADREL_SERVER_BINARY, "--listen-socket", sock});
    const auto deadline = std::chrono::steady_clock::now() + kScreenDeadline;
    while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(sock)) << t.Capture(pane);
  }
  void StartClient(const std::string& pane, const std::string& server,
                   std::vector<std::string> more = {}) {
    std::vector<std::string> argv{QUADREL_CLIENT_BINARY, "--server", server, "--nick", pane};
    argv.insert(argv.end(), more.begin(), more.end());
    t.Start(pane, argv);
  }
  // From the title menu: Play, and the list fetched.
  void OpenList(const std::string& pane) {
    Expect(pane, "Practice");
    t.Keys(pane, "Enter");
    Expect(pane, "Found ");
  }
  // On a fetched game list: moves to the game named name and presses Enter.
  void JoinListed(const std::string& pane, const std::string& name) {
    if (HasFailure()) return;
    const auto names = ListedGames(t.Capture(pane));
    const auto at = std::find(names.begin(), names.end(), name);
    ASSERT_NE(at, names.end()) << name << " not listed on " << pane << ":\n" << t.Capture(pane);
    for (auto i = names.begin(); i != at; ++i) t.Keys(pane, "Down");
    t.Keys(pane, "Enter");
  }
  // On the game list: New Game named name with a player limit, Start.
  void CreateGame(const std::string& pane, const std::string& name, const std::string& limit) {
    t.Keys(pane, "Tab Enter");  // New Game
    Expect(pane, "Player Limit");
    t.Keys(pane, "BSpace BSpace BSpace BSpace BSpace BSpace BSpace");
    t.Keys(pane, name, true);
    t.Keys(pane, "Tab BSpace");
    t.Keys(pane, limit, true);
    t.Keys(pane, "Tab Tab Tab Enter");  // Start
  }
  // Empties the focused text field.
  void ClearField(const std::string& pane) {
    std::string keys;
    for (int i = 0; i < 100; ++i) keys += "BSpace ";
    t.Keys(pane, keys);
  }
  // Waits until a playfield on the game screen holds a piece (full blocks: the backdrop of
  // the title screens draws in half blocks).
  void ExpectPiece(const std::string& pane) {
    if (HasFailure()) return;
    bool ok = false;
    std::string screen = t.WaitFor(
        pane, [](const std::string& s) { return s.find("\u2588") != std::string::npos; }, &ok);
    ASSERT_TRUE(ok) << "no piece on " << pane << ":\n" << screen;
  }
  void Chat(const std::string& pane, const std::string& line) {
    t.Keys(pane, "Enter");
    t.Keys(pane, line, true);
    t.Keys(pane, "Enter");
  }
  void Quit(const std::string& pane) {
    t.Keys(pane, "C-c");
    Expect(pane, "EXIT 0");
  }

  TmuxSession t;
};

// Three players see a game of two with room; two of them take it. The third's join is
// refused: it is told why over the game list, which now shows the game full and greyed, and
// the client goes on.
TEST_F(LobbyEndToEnd, AFullGameIsRefusedAndThePlayerIsBackOnTheList) {
  const std::string sock = (t.Dir() / "server.sock").string();
  StartServer("server", sock);
  if (HasFatalFailure()) return;
  StartClient("alice", sock);
  OpenList("alice");
  CreateGame("alice", "Duel", "2");
  Expect("alice", "Waiting for at least two players to join...");
  for (const std::string pane : {"bob", "carol"}) {
    StartClient(pane, sock);
    OpenList(pane);
    Expect(pane, ListRow("Duel", "1/2"));
  }
  JoinListed("bob", "Duel");
  Expect("alice", "bob has joined the game");
  JoinListed("carol", "Duel");  // the list still says 1/2
  Expect("carol", "Player limit reached");
  Keep("carol", "full-game-refused");
  t.Keys("carol", "Enter");  // the notice's OK
  bool gone = false;
  t.WaitFor(
      "carol", [](const std::string& s) { return s.find("Player limit") == std::string::npos; },
      &gone);
  ASSERT_TRUE(gone) << t.Capture("carol");
  Expect("carol", ListRow("Duel", "2/2"));  // fetched again on the way back
  t.Keys("carol", "Enter");                 // the full game again: not even asked for
  Expect("carol", "Duel is full");
  Keep("carol", "full-game-greyed");
  // The others play on: the match started for both.
  for (const std::string pane : {"alice", "bob"}) Expect(pane, "Starting game...");
  for (const std::string pane : {"alice", "bob", "carol"}) Quit(pane);
}

// The server stops mid-match: both players are back on its game list with the reason, the
// client still runs; the server comes back, a refresh lists its games, and the two play again
// (a countdown before the match).
TEST_F(LobbyEndToEnd, AServerKilledMidMatchAndJoinedAgainOnceItIsBack) {
  const std::string sock = (t.Dir() / "server.sock").string();
  StartServer("server", sock);
  if (HasFatalFailure()) return;
  for (const std::string pane : {"alice", "bob"}) {
    StartClient(pane, sock);
    OpenList(pane);
    JoinListed(pane, "No speed limit");
  }
  for (const std::string pane : {"alice", "bob"}) Expect(pane, "Starting game...");
  Expect("alice", "Next match in");
  Keep("alice", "countdown-first-start");
  ExpectPiece("alice");
  t.Keys("server", "C-c");
  for (const std::string pane : {"alice", "bob"}) {
    Expect(pane, "Connection to server lost");
    Expect(pane, "Failed to connect to game server");
  }
  Keep("alice", "server-killed");
  // Nothing of the dead game is left to play: the keys go to the notice and the list.
  t.Keys("alice", "Left Left Up");
  const std::string after = t.Capture("alice");
  EXPECT_NE(after.find("Connection to server lost"), std::string::npos) << after;

  StartServer("server2", sock);
  if (HasFatalFailure()) return;
  for (const std::string pane : {"alice", "bob"}) {
    t.Keys(pane, "Enter");  // OK
    t.Keys(pane, "r");      // refresh
    Expect(pane, "Found 3 games");
    JoinListed(pane, "No speed limit");
  }
  for (const std::string pane : {"alice", "bob"}) ExpectPiece(pane);
  Keep("alice", "joined-again");
  for (const std::string pane : {"alice", "bob"}) Quit(pane);
}

// Leave game from the menu: back to the server's list, the other player is told; then another
// game, where chat and commands work while waiting for a second player; Leave game from
// practice goes back to the title.
TEST_F(LobbyEndToEnd, LeaveGameAndJoinAnother) {
  const std::string sock = (t.Dir() / "server.sock").string();
  StartServer("server", sock);
  if (HasFatalFailure()) return;
  for (const std::string pane : {"alice", "bob"}) {
    StartClient(pane, sock);
    OpenList(pane);
    JoinListed(pane, "No speed limit");
  }
  for (const std::string pane : {"alice", "bob"}) ExpectPiece(pane);
  t.Keys("alice", "Escape");
  Expect("alice", "Leave game");
  Keep("alice", "menu-in-game");
  t.Keys("alice", "Down Enter");
  Expect("alice", "Found 3 games");
  Expect("bob", "alice has left the game");
  JoinListed("alice", "Speed limit 40");
  Expect("alice", "Waiting for at least two players to join...");
  Chat("alice", "/ping");
  Expect("alice", "Server latency is");
  Chat("alice", "anyone there?");
  Expect("alice", "<alice> anyone there?");
  Keep("alice", "waiting-with-chat");

  // Practice, then Leave game: the title.
  t.Keys("alice", "Escape");
  Expect("alice", "Leave game");
  t.Keys("alice", "Down Enter");
  Expect("alice", "Found 3 games");
  t.Keys("alice", "Escape");
  Expect("alice", "Practice");
  t.Keys("alice", "Down Enter");
  ExpectPiece("alice");
  t.Keys("alice", "Escape");  // alone: the keys that follow an Escape at once would join it
  Expect("alice", "Leave game");
  t.Keys("alice", "Down Enter");
  Expect("alice", "Play with others");
  Keep("alice", "left-practice");
  const std::string screen = t.Capture("alice");
  EXPECT_EQ(screen.find("Connection to server lost"), std::string::npos) << screen;
  for (const std::string pane : {"alice", "bob"}) Quit(pane);
}

// Join by IP: the form takes another server's address and shows its games; the address is
// remembered and offered the next time; --connect opens a server's list at start, and with
// --game joins a game there.
TEST_F(LobbyEndToEnd, JoinByAddressAndConnectAtStart) {
  const std::string sock = (t.Dir() / "server.sock").string();
  StartServer("server", sock);
  if (HasFatalFailure()) return;
  StartClient("ann", (t.Dir() / "nobody.sock").string());
  Expect("ann", "Practice");
  t.Keys("ann", "Enter");  // Play: the default server is not there
  Expect("ann", "Failed to connect to game server");
  t.Keys("ann", "Tab Tab Enter");  // Join by IP
  Expect("ann", "Join a server by address");
  ClearField("ann");
  t.Keys("ann", "::1:1984", true);
  t.Keys("ann", "Enter");
  Expect("ann", "IPv6 address without brackets");
  Keep("ann", "join-by-address-error");
  ClearField("ann");
  t.Keys("ann", sock, true);
  t.Keys("ann", "Enter");
  Expect("ann", "Found 3 games");
  Expect("ann", ServerLineText(sock));
  Keep("ann", "join-by-address-list");
  JoinListed("ann", "No speed limit");
  Expect("ann", "Waiting for at least two players to join...");
  Quit("ann");
  AppConfig saved;
  ASSERT_TRUE(readConfig(t.ConfigFile("ann").string(), saved).has_value());
  EXPECT_EQ(saved.Servers, std::vector<std::string>{sock});

  // The next run offers it.
  t.Start("ann2", {QUADREL_CLIENT_BINARY, "--config", t.ConfigFile("ann").string(), "--server",
                   (t.Dir() / "nobody.sock").string()});
  Expect("ann2", "Practice");
  t.Keys("ann2", "Enter");
  Expect("ann2", "Failed to connect to game server");
  t.Keys("ann2", "Tab Tab Enter");
  Expect("ann2", "Recent servers");
  Expect("ann2", FitAddress(sock, 34));
  Keep("ann2", "join-by-address-recent");
  Quit("ann2");

  // --connect: that server's list at start; with --game, in that game at once.
  t.Start("cy", {QUADREL_CLIENT_BINARY, "--connect", sock, "--nick", "cy"});
  Expect("cy", "Found 3 games");
  Expect("cy", ServerLineText(sock));
  Keep("cy", "connect-at-start");
  t.Start("di", {QUADREL_CLIENT_BINARY, "--connect", sock, "--game", "1", "--nick", "di"});
  Expect("di", "Waiting for at least two players to join...");
  Expect("server", "Player di joined No speed limit");
  Quit("cy");
  Quit("di");
}

}  // namespace
}  // namespace quadrel::client
