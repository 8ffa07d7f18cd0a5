/*
 * Runs a server against scripted clients and checks three things: what the other clients receive,
 * what the log holds and what the game's own fields say. A Scenario numbers the players of a game
 * in joining order. Commands go out through Send, or are written in bulk to a connection and
 * followed by one Run, and time moves only by Advance. Fields of a player are read or set under
 * the game's lock, which is released before the next command, because the server takes the same
 * lock to do its work. The last test needs no server and calls the speed rule directly.
 */
#include "pkg/server/server.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"
#include "pkg/server/server_testing.h"

// What the server does with a joined player's commands, in virtual time: logging, chat,
// nicknames, stats, leaving, knock-outs, garbage routing, and the speed and idle rules.

namespace quadrel::game {
namespace {

using testing::Client;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Scenario;

using namespace std::chrono_literals;

TEST(ServerTest, CommandsAreLoggedPlayfieldsAndPongsOnlyWhenVerbose) {
  for (int level : {kLogStandard, kLogVerbose}) {
    SCOPED_TRACE(level);
    Scenario s(level);
    Client& a = s.Join("alice");
    s.Send(a, GameCommandPong{.Message = "a1"});
    s.Send(a, GameCommandUpdateMatrix{});
    s.Send(a, GameCommandSendGarbage{.Lines = 3});
    auto logs = s.Logs();
    EXPECT_THAT(logs, Contains("Game 1: 1 -> Garbage-OUT {\"sp\":1,\"l\":3}"));
    bool verbose = level == kLogVerbose;
    // Counting exact lines, where Contains would do for garbage, catches a line logged twice as
    // well as one missing or unwanted. The client leaves its number unset, yet the line carries 1.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Game 1: 1 -> Pong {\"sp\":1,\"m\":\"a1\"}"),
              verbose ? 1 : 0);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Game 1: 1 -> UpdateMatrix {\"sp\":1}"),
              verbose ? 1 : 0);
  }
}

// Chat is logged once, as sent (the printer escapes it), and relayed trimmed, without line
// feeds; a line with nothing left to relay is neither relayed nor logged.
TEST(ServerTest, ChatIsLoggedOnceAndRelayedTrimmedWithoutLineFeeds) {
  struct Case {
    std::string sent;
    // Empty means the line must reach neither bob nor the log.
    std::optional<std::string> relayed;
  };
  // Line feeds are removed, not turned into spaces, so "two\nlines" becomes "twolines". In the
  // last case the five odd code points between a and b each become one U+FFFD, so their number is
  // kept.
  const Case cases[] = {
      {"hello", "hello"},
      {"  two\nlines\n  ", "twolines"},
      {"   \t ", std::nullopt},
      {"x\n2026-01-01 00:00:00 forged", "x2026-01-01 00:00:00 forged"},
      {"\u009b2J\u009d0;t", "\u009b2J\u009d0;t"},
      // Unicode white space: no-break, ideographic and line separator spaces.
      {"\u00a0\u3000hi there\u2028\u00a0", "hi there"},
      {"\u3000\u0085", std::nullopt},
      // Noncharacters and unassigned code points: receivers cannot tell their width.
      {"a\uFFFF\uFFFE\U0010FFFF\uFDD0\u0378b", "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Scenario s;
    Client& a = s.Join("alice");
    Client& b = s.Join("bob");
    s.Send(a, GameCommandMessage{.Message = c.sent});
    const auto logs = s.Logs();
    // Matches both the chat form and the generic command form, so a line logged once in each way
    // counts as 2 and fails.
    const auto mentions = std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
      return l.find("<alice>") != std::string::npos || l.find("-> Message") != std::string::npos;
    });
    EXPECT_EQ(mentions, c.relayed ? 1 : 0);
    if (c.relayed) {
      EXPECT_THAT(logs, Contains("<alice> " + c.sent));
    }
    std::vector<GameCommandMessage> chat;
    for (const auto& m : b.All<GameCommandMessage>()) {
      // Server notices arrive as the same command with Player left unset; only lines from a player
      // count as chat.
      if (m.Player > 0) chat.push_back(m);
    }
    if (c.relayed) {
      EXPECT_THAT(chat, ElementsAre(GameCommandMessage{.Player = 1, .Message = *c.relayed}));
    } else {
      EXPECT_THAT(chat, IsEmpty());
    }
  }
}

// A burst of 10 chat lines, then one every 500 ms; the rest are dropped, neither relayed nor
// logged, and the sender is told once per run of dropped lines. Renames share the budget.
TEST(ServerTest, ChatIsRateLimitedPerConnection) {
  Scenario s;
  Client& a = s.Join("alice");
  Client& b = s.Join("bob");
  // Reads bob's whole history on each call, so the sizes expected below are running totals.
  const auto relayed = [&b] {
    std::vector<std::string> out;
    for (const auto& m : b.All<GameCommandMessage>()) {
      if (m.Player == 1) out.push_back(m.Message);
    }
    return out;
  };
  const auto told = [&a] {
    auto n = a.Notices();
    return std::count(n.begin(), n.end(), std::string(kChatRateMessage));
  };
  const auto logged = [&s](std::string_view what) {
    auto logs = s.Logs();
    return std::count_if(logs.begin(), logs.end(), [what](const std::string& l) {
      return l.find(what) != std::string::npos;
    });
  };
  // Writes all the lines before a single Run, so they meet the limiter at one instant of virtual
  // time and no budget refills between them.
  const auto burst = [&](int from, int to) {
    for (int i = from; i <= to; ++i)
      a.conn->Write(GameCommandMessage{.Message = std::to_string(i)});
    s.Run();
  };

  burst(1, 5000);
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(relayed(), want);
  EXPECT_EQ(told(), 1);
  EXPECT_EQ(logged("<alice>"), 10);
  EXPECT_THAT(s.Logs(), Contains("Game 1: alice sends chat too fast: its lines are dropped"));
  EXPECT_THAT(b.Notices(), Not(Contains(std::string(kChatRateMessage)))) << "only the sender";

  // The budget refills by one line every 500 ms.
  s.Advance(499ms);
  burst(5001, 5001);
  EXPECT_EQ(relayed().size(), 10u);
  // Completes the 500 ms. The refused try at 499 ms must not restart the wait, or 5002 would be
  // dropped too.
  s.Advance(1ms);
  // 5001 still belonged to the first run of drops, so it brought no new notice. 5002 takes the one
  // refilled line and ends that run; 5003 then opens a second run, which makes two notices.
  burst(5002, 5003);
  want.push_back("5002");
  EXPECT_EQ(relayed(), want);
  // A new run of dropped lines is told again, once.
  EXPECT_EQ(told(), 2);

  // A rename counts as a line too.
  s.Advance(500ms);
  s.Send(a, GameCommandNickname{.Nickname = "alicia"});
  EXPECT_EQ(b.All<GameCommandNickname>().size(), 1u);
  // The first rename spent the line refilled in the last 500 ms, so this one, at the same instant,
  // is refused for lack of budget and bob's count stays at 1.
  s.Send(a, GameCommandNickname{.Nickname = "alison"});
  EXPECT_EQ(b.All<GameCommandNickname>().size(), 1u);

  // After a quiet spell the whole burst is there again.
  s.Advance(5s);
  burst(6001, 6020);
  // 10 from the first burst, 5002, and 10 more now: 5 s at one line per 500 ms refills exactly the
  // full burst, so 6011 to 6020 are dropped.
  EXPECT_EQ(relayed().size(), 21u);
  EXPECT_EQ(relayed().back(), "6010");

  // The log tells of the drops once a minute at most, with the count it left out.
  EXPECT_EQ(logged("sends chat too fast"), 1);
  s.Advance(kChatLogInterval);
  // Ten lines pass and 7011 is dropped, which writes the second log line. That drop is not in its
  // own count: 4989 + 2 + 1 + 10 = 5002.
  burst(7001, 7011);
  EXPECT_EQ(logged("sends chat too fast"), 2);
  // The first burst's after the one logged (4989), 5001 and 5003, a rename, and ten.
  EXPECT_THAT(s.Logs().back(), HasSubstr("(5002 more since the last such line)"));
}

// A flood of other commands reaches the log as a burst, then a line a second, each logged
// line telling how many were left out before it.
TEST(ServerTest, CommandLogLinesAreRateLimitedPerConnection) {
  Scenario s;
  Client& a = s.Join("alice");
  s.Join("bob");
  for (int i = 0; i < 5000; ++i) a.conn->Write(GameCommandStats{});
  s.Run();
  const auto stats_lines = [&s] {
    auto logs = s.Logs();
    return std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
      return l.find("1 -> Stats") != std::string::npos;
    });
  };
  EXPECT_EQ(stats_lines(), kCommandLogBurst);
  s.Advance(kCommandLogInterval);
  s.Send(a, GameCommandStats{});
  EXPECT_EQ(stats_lines(), kCommandLogBurst + 1);
  // 5000 commands less a burst of 20 leaves 4980. The count appears only once a later command is
  // allowed a line, hence the wait and the extra Stats.
  EXPECT_THAT(s.Logs().back(), HasSubstr("(4980 commands of player 1 not logged before it)"));

  // Verbose logging is asked for to see every one.
  Scenario v(kLogVerbose);
  // The first player of a new scenario is number 1 again, so the same text matches. 100 commands
  // are well above the burst of 20, so a limit still in force would show.
  Client& c = v.Join("carol");
  for (int i = 0; i < 100; ++i) c.conn->Write(GameCommandStats{});
  v.Run();
  const auto logs = v.Logs();
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& l) { return l.find("1 -> Stats") != std::string::npos; }),
      100);
}

TEST(ServerTest, LongestChatIsRelayedInALineReceiversAccept) {
  // The units differ in encoded size: a plain letter, a control character, a two-byte character,
  // and a quote that has to be escaped.
  for (std::string unit : {"a", "\x7f", "\xc3\xa9", "\""}) {
    SCOPED_TRACE(unit);
    Scenario s;
    Client& a = s.Join("alice");
    Client& b = s.Join("bob");
    // As long as the sender's own line allows.
    auto line_size = [](const std::string& t) {
      return EncodeCommand(GameCommandMessage{.Message = t}).line->size() - 1;
    };
    // The cost of a unit is measured on the encoded line, since an escaped quote takes more bytes
    // there than in the text. The division below rounds down, so the text fills the line without
    // passing the limit.
    const std::size_t overhead = line_size("");
    const std::size_t per_unit = line_size(unit) - overhead;
    std::string text;
    for (std::size_t i = 0; i < (kMaxLineBytes - overhead) / per_unit; ++i) text += unit;
    ASSERT_LE(line_size(text), kMaxLineBytes);
    s.Send(a, GameCommandMessage{.Message = text});
    std::vector<GameCommandMessage> chat;
    for (const auto& m : b.All<GameCommandMessage>()) {
      if (m.Player == 1) chat.push_back(m);
    }
    ASSERT_EQ(chat.size(), 1u);
    // The relayed command also carries the sender's number, so a text that just fitted on the way
    // in can be too long on the way out. The server has to shorten it, and the next two checks
    // allow that only at the end and by fewer than 64 bytes.
    EXPECT_LE(EncodeCommand(GameCommandAny(chat[0])).line->size() - 1, kMaxLineBytes);
    EXPECT_TRUE(text.starts_with(chat[0].Message));
    EXPECT_GT(chat[0].Message.size(), text.size() - 64);
  }
}

TEST(ServerTest, NicknameChanges) {
  struct Case {
    std::string requested;
    std::optional<std::string> becomes;
  };
  // Spaces inside a name are dropped, so "b o b2" becomes "bob2", and 16 letters are cut to 10.
  // Asking for the name already held, or for one with nothing usable left, changes nothing and
  // tells nobody.
  const Case cases[] = {
      {"b o b2", "bob2"},
      {"alice", std::nullopt},
      {"   ", std::nullopt},
      {"\xc3\xa9\xc3\xa9", std::nullopt},
      {"abcdefghijklmnop", "abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Scenario s;
    Client& a = s.Join("alice");
    Client& b = s.Join("bob");
    s.Send(a, GameCommandNickname{.Nickname = c.requested});
    auto g = s.GameOf(a);
    std::string name;
    {
      std::lock_guard lock(*g);
      name = g->Players.at(1)->Name;
    }
    if (c.becomes) {
      EXPECT_EQ(name, *c.becomes);
      EXPECT_THAT(b.All<GameCommandNickname>(),
                  ElementsAre(GameCommandNickname{.Player = 1, .Nickname = *c.becomes}));
      EXPECT_THAT(s.Logs(), Contains("Game 1: * alice is now known as " + *c.becomes));
    } else {
      EXPECT_EQ(name, "alice");
      EXPECT_THAT(b.All<GameCommandNickname>(), IsEmpty());
    }
  }
}

TEST(ServerTest, StatsCountsGamesAndPlayers) {
  Scenario s;
  Client& a = s.Join("alice");
  // Bob is put in another game, so the player count of 2 has to be summed over games. The three
  // games counted include one with no players.
  s.Join("bob", 2);
  s.Send(a, GameCommandStats{});
  auto stats = a.All<GameCommandStats>();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Games, 3);
  EXPECT_EQ(stats[0].Players, 2);
  EXPECT_EQ(stats[0].Created, s.server().Created());
  // Holds because the clock has not been advanced since the server was made.
  EXPECT_EQ(s.server().Created(), s.clock().WallNow());
}

TEST(ServerTest, DisconnectRemovesThePlayerAndLaterCommandsAreIgnored) {
  Scenario s;
  Client& a = s.Join("alice");
  Client& b = s.Join("bob");
  s.Send(a, GameCommandDisconnect{});
  EXPECT_THAT(b.Notices(), Contains("alice has left the game"));
  // Drops the notice of leaving, so whatever bob holds at the end came from commands sent after
  // the departure.
  b.Clear();
  s.Send(a, GameCommandMessage{.Message = "still here?"});
  s.Send(a, GameCommandGameOver{});
  EXPECT_THAT(b.All<GameCommandMessage>(), IsEmpty());
  EXPECT_THAT(b.All<GameCommandGameOver>(), IsEmpty());
}

TEST(ServerTest, GameOverKnocksThePlayerOutAndTheOtherWins) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  s.Send(*a, GameCommandGameOver{});
  EXPECT_THAT(b->Notices(), Contains("alice was knocked out"));
  EXPECT_THAT(b->All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Player = 1}));
  // The knock-out is told at once, but the winner is only looked for after this interval. The
  // result is a second GameOver, with Winner set in place of Player, and alice gets the summary
  // although she is out.
  s.Advance(kDistributeInterval);
  EXPECT_THAT(b->All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Winner = "bob"}));
  EXPECT_THAT(a->Notices(), Contains(HasSubstr("Winner: bob - Garbage sent/received: ")));
}

// Three players in a started match; the receiver's totals are set beforehand.
TEST(ServerTest, GarbageGoesToTheOpponentInPlayWhoReceivedLeast) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::string what;
    std::int64_t b_received, c_received;
    bool b_out, c_out;
    std::int32_t lines;
    std::int32_t want_b, want_c;  // rows received within 500 ms
  };
  // The row "least received is out" shows that being in play comes before the totals: b has 0
  // against 4, yet c gets the 2 rows. With nobody left to receive them, or with a count of zero or
  // less, no total moves.
  const Case cases[] = {
      {"least received", 0, 4, false, false, 2, 2, 0},
      // A tie goes to the first opponent in table order.
      {"tie", 3, 3, false, false, 2, 2, 0},
      {"tie at zero", 0, 0, false, false, 1, 1, 0},
      {"least received is out", 0, 4, true, false, 2, 0, 2},
      {"everyone out", 0, 0, true, true, 2, 0, 0},
      {"zero rows", 0, 4, false, false, 0, 0, 0},
      {"negative rows", 0, 4, false, false, -7, 0, 0},
      {"largest count", 0, 4, false, false, kMax, kMax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    Client& a = s.Join("a");
    Client& b = s.Join("b");
    Client& cc = s.Join("c");
    // The countdown begins when the second player joins and the third join does not restart it, so
    // one delay starts the match for all three.
    s.Advance(kAutoStartDelay);
    ASSERT_EQ(cc.All<GameCommandStartGame>().size(), 1u);
    auto g = s.GameOf(a);
    {
      std::lock_guard lock(*g);
      g->Players.at(2)->totalGarbageReceived = c.b_received;
      g->Players.at(3)->totalGarbageReceived = c.c_received;
    }
    if (c.b_out) s.Send(b, GameCommandGameOver{});
    if (c.c_out) s.Send(cc, GameCommandGameOver{});
    b.Clear();
    cc.Clear();
    s.Send(a, GameCommandSendGarbage{.Lines = c.lines});
    // Rows are delivered on this interval rather than on sending. They may come in several
    // commands, so the helper below adds them up, in 64 bits.
    s.Advance(kGarbageInterval);
    auto rows = [](const Client& cl) {
      std::int64_t n = 0;
      for (const auto& r : cl.All<GameCommandReceiveGarbage>()) n += r.Lines;
      return n;
    };
    EXPECT_EQ(rows(b), c.want_b);
    EXPECT_EQ(rows(cc), c.want_c);
    std::lock_guard lock(*g);
    // The sender is credited with rows that went to somebody, not with rows asked for, so
    // "everyone out" and "negative rows" leave 0.
    EXPECT_EQ(g->Players.at(1)->totalGarbageSent, std::int64_t{c.want_b} + c.want_c);
    EXPECT_EQ(g->Players.at(2)->totalGarbageReceived, c.b_received + c.want_b);
    EXPECT_EQ(g->Players.at(3)->totalGarbageReceived, c.c_received + c.want_c);
  }
}

TEST(ServerTest, GarbageCountersSaturateInsteadOfOverflowing) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  auto g = s.GameOf(*a);
  {
    std::lock_guard lock(*g);
    // One below the maximum leaves room for a single row, so adding the largest 32-bit count must
    // stop at the maximum instead of wrapping to a negative total.
    g->Players.at(1)->totalGarbageSent = std::numeric_limits<std::int64_t>::max() - 1;
    g->Players.at(2)->totalGarbageReceived = std::numeric_limits<std::int64_t>::max() - 1;
  }
  // No Advance is needed: both totals change when the command is handled, before the rows are
  // delivered.
  s.Send(*a, GameCommandSendGarbage{.Lines = std::numeric_limits<std::int32_t>::max()});
  std::lock_guard lock(*g);
  EXPECT_EQ(g->Players.at(1)->totalGarbageSent, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(g->Players.at(2)->totalGarbageReceived, std::numeric_limits<std::int64_t>::max());
}

// Builds the playfield a client would report. Without a piece, P stays as NewMatrix left it. The
// piece is three cells wide, the same shape the spawn column is worked out for in the tests below,
// and the two must stay alike.
std::shared_ptr<const mino::Matrix> ReportedPlayfield(std::int64_t speed,
                                                      std::optional<mino::Point> piece = {}) {
  auto m = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight, mino::kPlayfieldBuffer,
                           {}, {}, mino::MatrixPlayfield, nullptr);
  m->Speed = speed;
  if (piece) m->P = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, piece->X, piece->Y);
  return m;
}

// The playfield goes in under key 0 whoever sends it; the server applies it to the player whose
// connection it came from.
GameCommandUpdateMatrix Report(std::shared_ptr<const mino::Matrix> m) {
  GameCommandUpdateMatrix c;
  c.Matrixes[0] = std::move(m);
  return c;
}

TEST(ServerTest, SpeedRule) {
  struct Case {
    std::string what;
    ListedGame listing;  // the game both players join
    std::int64_t speed;
    clock::Duration after_start;
    bool crashes;
  };
  const ListedGame limit40{.Name = "Forty", .SpeedLimit = 40};
  // The tolerance is 5, so with a limit of 40 a speed of 45 passes and 46 does not. The grace ends
  // after 7 s, not at 7 s: 46 is let through at exactly 7 s and crashes 1 ms later. A listing
  // without a limit switches the rule off.
  const Case cases[] = {
      {"at limit plus tolerance", limit40, 45, 8s, false},
      {"too fast within the grace", limit40, 46, 7s, false},
      {"too fast after the grace", limit40, 46, 7s + 1ms, true},
      {"far too fast", limit40, std::numeric_limits<std::int64_t>::max(), 20s, true},
      {"no limit", {.Name = "Free"}, 100000, 20s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    Client& a = s.Join("alice", 0, c.listing);
    // The server starts with games 1 to 3, so the one alice's listing creates is number 4.
    Client& b = s.Join("bob", 4);
    s.Advance(kAutoStartDelay);
    ASSERT_EQ(a.All<GameCommandStartGame>().size(), 1u);
    s.Advance(c.after_start);
    // Keep bob's report fresh so only alice's speed decides anything.
    s.Send(b, Report(ReportedPlayfield(0)));
    s.Send(a, Report(ReportedPlayfield(c.speed)));
    bool crashed = false;
    for (const auto& n : b.Notices()) crashed |= n == "alice went too fast and crashed";
    EXPECT_EQ(crashed, c.crashes);
    EXPECT_EQ(
        std::count(b.got.begin(), b.got.end(), GameCommandAny(GameCommandGameOver{.Player = 1})),
        c.crashes ? 1 : 0);
    auto g = s.GameOf(a);
    std::lock_guard lock(*g);
    // The matrix has a lock of its own, taken after the game's.
    std::lock_guard m(*g->Players.at(1)->Matrix);
    EXPECT_EQ(g->Players.at(1)->Matrix->GameOver, c.crashes);
  }
}

TEST(ServerTest, OnlyAPieceAwayFromItsSpawnColumnCountsAsMoving) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  auto g = s.GameOf(*a);
  // StartedPair ends when the start delay has passed, so going back by that delay gives the time
  // of joining, which is what Moved holds until the first move.
  const auto joined_at = s.clock().Now() - kAutoStartDelay;
  auto spawn = [&] {
    auto probe = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight,
                                 mino::kPlayfieldBuffer, {}, {}, mino::MatrixPlayfield, nullptr);
    auto piece = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, 0, 0);
    return probe->SpawnLocation(piece.get());
  }();
  ASSERT_GE(spawn.X, 0);

  s.Advance(3s);
  {
    std::lock_guard lock(*g);
    // Set by hand to a value other than zero, so that a report which wrongly clears it shows up.
    g->Players.at(1)->Idle = 4s;
  }
  // Neither an empty playfield nor a piece lower down in its spawn column counts: falling alone is
  // not a move.
  for (auto report : {ReportedPlayfield(0), ReportedPlayfield(0, mino::Point{spawn.X, 3})}) {
    s.Send(*a, Report(report));
    std::lock_guard lock(*g);
    EXPECT_EQ(g->Players.at(1)->Moved, joined_at);
    EXPECT_EQ(g->Players.at(1)->Idle, 4s);
  }
  s.Send(*a, Report(ReportedPlayfield(0, mino::Point{spawn.X + 2, 3})));
  std::lock_guard lock(*g);
  EXPECT_EQ(g->Players.at(1)->Moved, s.clock().Now());
  EXPECT_EQ(g->Players.at(1)->Idle, 0s);
}

TEST(ServerTest, PlayerWhoNeverLeavesTheSpawnColumnIsIdledOut) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  // Integer division makes 3 / 2 equal 1, so a width of 10 would give column 4. This is where a
  // piece three cells wide appears.
  const auto spawn_x = mino::kPlayfieldWidth / 2 - 3 / 2;
  bool a_out = false, b_out = false;
  for (int second = 0; second < 80 && !b_out; ++second) {
    // Alice's piece switches between one and two columns right of the spawn column, so each of her
    // reports counts as a move, while bob's stays in it. The 80 rounds only bound the wait; the
    // loop ends once bob is out.
    s.Send(*a, Report(ReportedPlayfield(0, mino::Point{spawn_x + 1 + second % 2, 5})));
    s.Send(*b, Report(ReportedPlayfield(0, mino::Point{spawn_x, 5})));
    s.Advance(1s);
    // The message tells an idle removal from other disconnects.
    for (const auto& d : b->All<GameCommandDisconnect>()) b_out |= d.Message == kIdleMessage;
    for (const auto& d : a->All<GameCommandDisconnect>()) a_out |= d.Message == kIdleMessage;
  }
  EXPECT_TRUE(b_out);
  EXPECT_FALSE(a_out);
  EXPECT_THAT(a->Notices(), Contains("bob has left the game"));
}

TEST(BreaksSpeedLimitTest, Table) {
  struct Case {
    std::int32_t limit;
    std::int64_t speed;
    clock::Duration since;
    bool breaks;
  };
  // The extreme speeds check that the comparison does not overflow: the largest breaks a limit of
  // 100, the smallest breaks nothing. With 999 the bound is 1004, so 1005 is too fast.
  const Case cases[] = {
      {40, 45, 8s, false},
      {40, 46, 8s, true},
      {40, 46, 7s, false},
      {0, 1000, 8s, false},
      {999, 1005, 1h, true},
      {100, std::numeric_limits<std::int64_t>::max(), 8s, true},
      {40, std::numeric_limits<std::int64_t>::min(), 8s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BreaksSpeedLimit(c.limit, c.speed, c.since), c.breaks) << c.limit << " " << c.speed;
  }
}

}  // namespace
}  // namespace quadrel::game
