#include "cmd/quadrel/client_e2e.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/quadrel/config.h"
#include "cmd/quadrel/layout.h"
#include "pkg/game/game.h"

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
    std::string screen = t.WaitFor(
        pane, [&](const std::string& s) { return s.find(text) != std::string::npos; }, &ok);
    ASSERT_TRUE(ok) << "no \"" << text << "\" on " << pane << ":\n" << screen;
  }
  // Waits until the own playfield satisfies done; gives its cells.
  Cells ExpectField(const std::string& pane, const std::function<bool(const Cells&)>& done,
                    const char* what) {
    bool ok = false;
    std::string screen = t.WaitFor(
        pane, [&](const std::string& s) { return done(PlayfieldCells(s)); }, &ok);
    EXPECT_TRUE(ok) << what << " on " << pane << ":\n" << screen;
    return PlayfieldCells(screen);
  }
  // Quits from the game screen and checks the orderly end.
  void QuitFromGame(const std::string& pane) {
    t.Keys(pane, "Escape");
    Expect(pane, "Resume");
    t.Keys(pane, "Down Down Down Enter");  // Quit, after Leave game and Settings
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
    return ExpectField(
        pane,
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
  ExpectField(
      "solo", [&](const Cells& c) { return Top(Above(c, 10)) < Top(Above(start, 10)); },
      "the piece falls");
  t.Keys("solo", "Left Left");
  Cells moved = ExpectField(
      "solo", [&](const Cells& c) { return Left(Below(c, 10)) == Left(ghost) - 2; },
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
  Expect("keys", "x, X");                            // the row shows its keys
  t.Keys("keys", "Down Down Down Down Down Enter");  // the Rotate CW row, past the numbers
  Expect("keys", "Press a key to add it");
  t.Keys("keys", "c");
  Expect("keys", "Bind c to Rotate CW?");
  t.Keys("keys", "Enter");  // Bind
  Expect("keys", "x, X, c");
  t.Keys("keys", "Down Down Down Down Down Down Down Enter");  // Save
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
  ExpectField(
      "keys",
      [&](const Cells& c) {
        const Cells g = Normalised(Below(c, 10));
        return g.size() == ghost.size() && g != ghost;
      },
      "the piece turned");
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
  // Starts the server in its pane; gives its socket once it listens (empty on failure).
  std::string StartServer() {
    const std::string sock = (t.Dir() / "server.sock").string();
    t.Start("server", {QUADREL_SERVER_BINARY, "--listen-socket", sock});
    const auto deadline = std::chrono::steady_clock::now() + kScreenDeadline;
    while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(sock)) << t.Capture("server");
    return std::filesystem::exists(sock) ? sock : "";
  }

  void StartMatch() {
    const std::string sock = StartServer();
    ASSERT_FALSE(sock.empty());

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

// A player whose client is killed mid-match: the server drops it and the others play on.
TEST_F(MatchEndToEnd, AKilledPlayerIsDroppedAndTheMatchGoesOnForTheOthers) {
  const std::string sock = StartServer();
  ASSERT_FALSE(sock.empty());
  const std::vector<std::string> panes{"alice", "bob", "carol"};
  for (const auto& pane : panes) {
    t.Start(pane, {QUADREL_CLIENT_BINARY, "--server", sock, "--nick", pane});
    Expect(pane, "Play");
    t.Keys(pane, "Enter");
    Expect(pane, "Found ");
  }
  // Every list was read before anyone joined, so the first game is first on each; the
  // three Enters go out together, well within the server's start delay.
  for (const auto& pane : panes) {
    const auto names = ListedNames(t.Capture(pane));
    ASSERT_FALSE(names.empty()) << t.Capture(pane);
  }
  for (const auto& pane : panes) t.Keys(pane, "Enter");
  for (const auto& pane : panes)
    ExpectField(pane, PieceAndGhost, "the match started: a piece and its ghost");
  if (HasFailure()) return;

  const pid_t alice = t.ProgramPid("alice");
  ASSERT_GT(alice, 0);
  ASSERT_EQ(::kill(alice, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  for (const std::string pane : {"bob", "carol"}) Expect(pane, "alice has left the game");
  const auto dropped_after = std::chrono::steady_clock::now() - killed;
  // The drop task's period, and as much again for a busy machine.
  EXPECT_LT(dropped_after, 2 * game::kDropInterval)
      << std::chrono::duration_cast<std::chrono::milliseconds>(dropped_after).count() << " ms";

  // The match goes on: both fields still move (two gravity steps, more than two of the
  // server's passes that would end a match), and nobody has won.
  for (const std::string pane : {"bob", "carol"}) {
    for (int step = 0; step < 2; ++step) {
      const Cells before = PlayfieldCells(t.Capture(pane));
      ExpectField(
          pane, [&](const Cells& c) { return c != before; }, "the field still moves");
    }
  }
  for (const std::string pane : {"bob", "carol"}) {
    const std::string screen = t.Capture(pane);
    EXPECT_EQ(screen.find("Winner"), std::string::npos) << pane << ":\n" << screen;
  }
  QuitFromGame("bob");
  QuitFromGame("carol");
}

// The practice server's directory (and socket) removed under a running practice game.
// The established link does not need the name: the game goes on and the client ends as
// usual, its cleanup of the missing directory no error.
// Runs of white space as one space: the message view wraps lines where it likes.
std::string OneSpaced(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  return out;
}

std::vector<std::filesystem::path> Entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Someone removes the practice server's directory mid-game: the player is told, the game
// goes on, the next round is played, and the end leaves nothing behind.
TEST_F(ClientEndToEnd, PracticeGoesOnWhenItsSocketDirectoryIsRemoved) {
  const auto tmp = t.Dir() / "tmp";
  std::filesystem::create_directories(tmp);
  t.Start("solo", {"env", "TMPDIR=" + tmp.string(), QUADREL_CLIENT_BINARY});
  Expect("solo", "Practice");
  t.Keys("solo", "Down Enter");
  Cells field = ExpectField("solo", PieceAndGhost, "a piece and its ghost");
  const auto dirs = Entries(tmp);
  ASSERT_EQ(dirs.size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(dirs[0] / "quadrel.sock")) << dirs[0];
  std::filesystem::remove_all(dirs[0]);

  bool ok = false;
  std::string screen = t.WaitFor(
      "solo",
      [](const std::string& s) {
        return OneSpaced(s).find(
                   "was removed or replaced; this game goes on, and the server listens "
                   "again in") != std::string::npos;
      },
      &ok);
  ASSERT_TRUE(ok) << "no report of the removal:\n" << screen;
  const auto now = Entries(tmp);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], dirs[0]);
  EXPECT_TRUE(std::filesystem::is_socket(now[0] / "quadrel.sock"));
  EXPECT_NE(OneSpaced(screen).find(now[0].filename().string()), std::string::npos) << screen;

  field = HardDrop("solo", field);
  HardDrop("solo", field);
  // Topped out; the next practice round starts on its own.
  screen = t.Capture("solo");
  for (int i = 0; i < 60 && screen.find("Game over") == std::string::npos; ++i) {
    const Cells before = PlayfieldCells(screen);
    t.Keys("solo", "Up");
    screen = t.WaitFor("solo", [&](const std::string& s) {
      return s.find("Game over") != std::string::npos || PlayfieldCells(s) != before;
    });
  }
  ASSERT_NE(screen.find("Game over"), std::string::npos) << screen;
  field = ExpectField(
      "solo", [](const Cells& c) { return c.size() == 8 && PieceAndGhost(c); },
      "a new round: an empty field with a piece and its ghost");
  HardDrop("solo", field);
  screen = t.Capture("solo");
  EXPECT_EQ(screen.find("Connection to server lost"), std::string::npos) << screen;
  QuitFromGame("solo");
  EXPECT_TRUE(Entries(tmp).empty()) << "a practice directory was left behind";
  EXPECT_TRUE(std::filesystem::exists(t.ConfigFile("solo"))) << "the configuration was saved";
}

// A filesystem mounted for one test, unmounted (lazily, should a file stay open) at the end.
class ScratchMount {
 public:
  ScratchMount(const std::filesystem::path& dir, const std::string& options) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = std::system(fmt::format("mount -t tmpfs -o {} tmpfs {} 2>/dev/null", options,
                                       ShellQuote(dir.string()))
                               .c_str()) == 0;
  }
  ~ScratchMount() {
    if (mounted_) std::system(fmt::format("umount -l {}", ShellQuote(dir_.string())).c_str());
  }
  bool Mounted() const { return mounted_; }
  bool Remount(const std::string& options) const {
    return std::system(
               fmt::format("mount -o remount,{} {}", options, ShellQuote(dir_.string())).c_str()) ==
           0;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Writes into path until the filesystem is full.
void FillUp(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  while (std::fwrite("x", 1, 1, f) == 1) {
  }
  std::fclose(f);
}

// The configuration cannot be written when the client ends: it warns, ends with 0 and the
// old file stays whole.
TEST_F(ClientEndToEnd, AFailedConfigurationSaveAtExitWarnsAndKeepsTheOldFile) {
  struct Case {
    const char* name;
    // Makes dir (with config.yaml in it) fail the save; gives the shell words to put before
    // the client, or nullopt when this machine cannot set the fault up.
    std::function<std::optional<std::string>(const std::filesystem::path& dir,
                                             std::unique_ptr<ScratchMount>& mount)>
        fault;
  };
  const std::string old = "name: Old\n";
  const std::vector<Case> cases{
      {"file size limit",
       [&](const std::filesystem::path& dir,
           std::unique_ptr<ScratchMount>&) -> std::optional<std::string> {
#ifdef __SANITIZE_THREAD__
         // The thread sanitizer's runtime writes a file of its own before main: no limit
         // below the configuration's size lets the client start.
         (void)dir;
         return std::nullopt;
#else
         std::filesystem::create_directories(dir);
         std::ofstream(dir / "config.yaml") << old;
         return "ulimit -f 0;";
#endif
       }},
      {"full disk",
       [&](const std::filesystem::path& dir,
           std::unique_ptr<ScratchMount>& mount) -> std::optional<std::string> {
         mount = std::make_unique<ScratchMount>(dir, "size=64k");
         if (!mount->Mounted()) return std::nullopt;
         std::ofstream(dir / "config.yaml") << old;
         FillUp(dir / "filler");
         return "";
       }},
      {"read-only directory",
       [&](const std::filesystem::path& dir,
           std::unique_ptr<ScratchMount>& mount) -> std::optional<std::string> {
         mount = std::make_unique<ScratchMount>(dir, "size=64k");
         if (!mount->Mounted()) return std::nullopt;
         std::ofstream(dir / "config.yaml") << old;
         if (!mount->Remount("ro")) return std::nullopt;
         return "";
       }},
  };
  int tried = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string pane = "save" + std::to_string(i);
    const auto dir = t.Dir() / ("conf" + std::to_string(i));
    std::unique_ptr<ScratchMount> mount;
    const auto prefix = cases[i].fault(dir, mount);
    if (!prefix) continue;  // not possible here
    ++tried;
    const std::string config = (dir / "config.yaml").string();
    t.Start(pane, {"sh", "-c",
                   *prefix + " exec " + ShellQuote(QUADREL_CLIENT_BINARY) + " --config " +
                       ShellQuote(config) + " --nick New"});
    Expect(pane, "Practice");
    // A new name: Save writes it at once and says it could not; the exit tries again.
    t.Keys(pane, "Down Down Enter");  // Settings
    Expect(pane, "Player Settings");
    t.Keys(pane, "Enter");
    Expect(pane, "Name");
    t.Keys(pane, "X", true);
    t.Keys(pane, "Down Down Enter");  // Save
    Expect(pane, "could not be written");
    t.Keys(pane, "Enter");  // OK
    Expect(pane, "Game Settings");
    t.Keys(pane, "Escape");
    Expect(pane, "Practice");
    t.Keys(pane, "Down Enter");
    ExpectField(pane, PieceAndGhost, "a piece and its ghost");
    QuitFromGame(pane);
    const std::string screen = t.Capture(pane);
    EXPECT_NE(screen.find("warning: failed to save configuration: "), std::string::npos) << screen;
    EXPECT_EQ(ReadWholeFile(config), old);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_TRUE(left == std::vector<std::string>{"config.yaml"} ||
                left == (std::vector<std::string>{"config.yaml", "filler"}))
        << "no temporary file left: " << fmt::format("{}", fmt::join(left, " "));
  }
  if (tried < static_cast<int>(cases.size()))
    std::printf("note: %d of %zu faults could be set up here\n", tried, cases.size());
}

}  // namespace
}  // namespace quadrel::client
