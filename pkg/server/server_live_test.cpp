// The server over real loopback TCP and Unix sockets, driven by scripted clients that speak
// raw JSON lines.

#include "pkg/server/server.h"

#include <stdlib.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/net/conn.h"
#include "pkg/net/net_testing.h"

namespace quadrel::game {
namespace {

using ::testing::HasSubstr;
using testing::IoPool;
using testing::LineClient;
using ::testing::StartsWith;
using testing::TempDir;
using testing::VirtualPump;

using namespace std::chrono_literals;
constexpr auto kWait = 5000ms;

std::string JoinLine(std::string_view name, int game, std::string_view listing = "{\"ID\":0}") {
  return fmt::format(R"({{"cmd":7,"Data":{{"n":"{}","g":{},"l":{}}}}})", name, game, listing);
}
std::string ChatLine(std::string_view text) {
  return fmt::format(R"({{"cmd":5,"Data":{{"m":"{}"}}}})", text);
}
const std::string kListLine = R"({"cmd":16,"Data":{}})";
const std::string kGameOverLine = R"({"cmd":11,"Data":{}})";
// A playfield whose piece lies away from its spawn column: the player counts as active.
const std::string kMovingReport =
    R"({"cmd":12,"Data":{"m":{"0":{"M":null,"P":{"pp":{"X":0,"Y":5},)"
    R"("pm":[{"X":0,"Y":0},{"X":1,"Y":0},{"X":2,"Y":0},{"X":1,"Y":1}]}}}}})";

boost::json::object Parse(const std::string& line) { return boost::json::parse(line).as_object(); }
std::int64_t Cmd(const std::string& line) {
  auto v = boost::json::parse(line);
  return v.as_object().at("cmd").as_int64();
}
std::function<bool(const std::string&)> IsCmd(std::int64_t cmd) {
  return [cmd](const std::string& l) { return Cmd(l) == cmd; };
}
// A server notice or chat line with exactly this text.
std::function<bool(const std::string&)> IsMessage(std::string_view text) {
  return [t = std::string(text)](const std::string& l) {
    auto o = Parse(l);
    if (o.at("cmd").as_int64() != 5) return false;
    const auto* m = o.at("Data").as_object().if_contains("m");
    return m && m->as_string() == t;
  };
}
std::int64_t DataInt(const std::string& line, std::string_view key) {
  auto o = Parse(line);
  const auto* v = o.at("Data").as_object().if_contains(key);
  return v ? v->as_int64() : 0;
}

// A server on a pool of two threads, listening on loopback TCP and a Unix socket.
class Live {
 public:
  explicit Live(ServerSettings settings = Quick()) {
    auto s = NewServer({}, kLogStandard, pool_.clock(), std::move(settings));
    EXPECT_TRUE(s.has_value());
    server_ = *s;
    auto tcp = server_->Listen(pool_.io(), "127.0.0.1:0");
    EXPECT_TRUE(tcp.has_value()) << tcp.error().What();
    tcp_ = tcp->address;
    unix_ = dir_.Path("quadrel.sock");
    auto sock = server_->Listen(pool_.io(), unix_);
    EXPECT_TRUE(sock.has_value()) << sock.error().What();
  }
  ~Live() {
    server_->Stop();
    // The closed connections hand their ends to their handlers on the io threads; the
    // handlers and timers hold the server until they have run or been dropped. The loop goes
    // only once nothing holds it any more.
    std::weak_ptr<Server> held = server_;
    server_.reset();
    EXPECT_TRUE(testing::WaitUntil([&] { return held.expired(); }))
        << "the server is still held after Stop";
    pool_.Stop();
  }
  static ServerSettings Quick() {
    ServerSettings s;
    s.auto_start_delay = 200ms;
    s.chat_burst = 1000;  // chat lines are the tests' markers
    return s;
  }
  const std::string& tcp() const { return tcp_; }
  const std::string& unix_path() const { return unix_; }
  Server& server() { return *server_; }

 private:
  IoPool pool_{2};
  TempDir dir_;
  std::shared_ptr<Server> server_;
  std::string tcp_, unix_;
};

// Joins and waits for the answer; gives the player identifier.
std::int64_t JoinAndWait(LineClient& c, std::string_view name, int game) {
  EXPECT_TRUE(c.SendLine(JoinLine(name, game)));
  auto answer = c.ReadUntil(IsCmd(7), kWait);
  EXPECT_TRUE(answer.has_value()) << name << " got no join answer";
  return answer ? DataInt(*answer, "p") : 0;
}

std::int64_t WaitForStart(LineClient& c) {
  auto start = c.ReadUntil(IsCmd(10), kWait);
  EXPECT_TRUE(start.has_value());
  return start ? DataInt(*start, "s") : 0;
}

TEST(ServerLiveTest, PlayersFromBothListenersMeetInOneGame) {
  Live live;
  LineClient alice(live.tcp());
  ASSERT_TRUE(alice.SendLine(kListLine));
  auto list = alice.ReadUntil(IsCmd(16), kWait);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(Parse(*list).at("Data").at("g").as_array().size(), 3u);
  EXPECT_THAT(*list, HasSubstr(R"({"ID":1,"n":"No speed limit"})"));

  EXPECT_EQ(JoinAndWait(alice, "alice", 0), 1);
  EXPECT_TRUE(alice.ReadUntil(IsMessage(kWaitingMessage), kWait));

  LineClient bob(live.unix_path());
  EXPECT_EQ(JoinAndWait(bob, "bob", 0), 2);
  auto roster = bob.ReadUntil(IsCmd(9), kWait);
  ASSERT_TRUE(roster.has_value());
  EXPECT_THAT(*roster, HasSubstr(R"("1":"alice")"));
  EXPECT_THAT(*roster, HasSubstr(R"("2":"bob")"));
  for (auto* c : {&alice, &bob}) EXPECT_TRUE(c->ReadUntil(IsMessage(kStartingMessage), kWait));
  auto seed_a = WaitForStart(alice);
  auto seed_b = WaitForStart(bob);
  EXPECT_NE(seed_a, 0);
  EXPECT_EQ(seed_a, seed_b);
}

TEST(ServerLiveTest, FullMatchEndsWithTheWinnerLine) {
  Live live;
  LineClient alice(live.tcp()), bob(live.tcp());
  JoinAndWait(alice, "alice", 0);
  JoinAndWait(bob, "bob", 0);
  WaitForStart(alice);
  WaitForStart(bob);
  ASSERT_TRUE(alice.SendLine(kGameOverLine));
  EXPECT_TRUE(bob.ReadUntil(IsMessage("alice was knocked out"), kWait));
  auto over = bob.ReadUntil(
      [](const std::string& l) { return Cmd(l) == 11 && l.find("\"w\"") != std::string::npos; },
      kWait);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(Parse(*over).at("Data").at("w").as_string(), "bob");
  auto result = alice.ReadUntilContains("Winner: ", kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(*result, HasSubstr("Winner: bob - Garbage sent/received: "));
  EXPECT_THAT(*result, HasSubstr("alice 0/0"));
  EXPECT_THAT(*result, HasSubstr("bob 0/0"));
}

// The client's own join path against the server, as a practice game runs it.
TEST(ServerLiveTest, ClientJoinsAPracticeGameOverTheUnixSocket) {
  Live live;
  IoPool client_io;
  // Waited for with a time-out, so a dial that never reports fails the test, not the run.
  auto dialled = std::make_shared<std::promise<ConnectResult>>();
  auto result = dialled->get_future();
  AsyncConnect(client_io.io(), client_io.clock(), live.unix_path(),
               [dialled](ConnectResult r) { dialled->set_value(std::move(r)); });
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "the dial never reported";
  auto conn = result.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
  std::mutex mu;
  std::vector<std::string> log;
  auto joined = JoinGame(
      *conn, "solo", -1, std::nullopt,
      [&](std::string line) {
        std::lock_guard lock(mu);
        log.push_back(std::move(line));
      },
      nullptr, client_io.clock());
  ASSERT_TRUE(joined.has_value()) << joined.error().What();
  ASSERT_NE(*joined, nullptr);
  {
    std::lock_guard lock(**joined);
    EXPECT_EQ((*joined)->LocalPlayer, 1);
    EXPECT_TRUE((*joined)->Started);
    EXPECT_EQ((*joined)->Players.size(), 1u);
  }
  auto listed = live.server().ListGames();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [](const ListedGame& g) { return g.ID == 4 && g.Players == 1; }));
  (*conn)->Close();
  (*joined)->StopTimers();
}

// Each hostile line comes from a player who joined the running game of two good players.
// Lines that carry nothing (an empty line, an envelope without Data) are no reason to drop a
// player: each is followed by a chat line of the same player, which must still be relayed.
TEST(ServerLiveTest, LinesThatCarryNothingKeepTheConnection) {
  struct Case {
    std::string what;
    std::string bytes;  // sent as they are
  };
  const Case cases[] = {
      {"empty line", "\n"},
      {"carriage return alone", "\r\n"},
      {"message without Data", "{\"cmd\":5}\n"},
      {"report without Data", "{\"cmd\":12}\n"},
      {"garbage without Data", "{\"cmd\":13}\n"},
      {"nickname without Data", "{\"cmd\":4}\n"},
  };
  Live live;
  LineClient alice(live.tcp()), bob(live.unix_path());
  JoinAndWait(alice, "alice", 0);
  JoinAndWait(bob, "bob", 0);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto* sender : {&alice, &bob}) {
      const std::string marker = fmt::format("after {}", ++round);
      ASSERT_TRUE(sender->SendRaw(c.bytes));
      ASSERT_TRUE(sender->SendLine(ChatLine(marker)));
      EXPECT_TRUE(alice.ReadUntil(IsMessage(marker), kWait));
      EXPECT_TRUE(bob.ReadUntil(IsMessage(marker), kWait));
    }
  }
}

TEST(ServerLiveTest, HostileClientsNeitherCrashTheServerNorStopTheGame) {
  const std::string cells240 = [] {
    std::string s = "[";
    for (int i = 0; i < 240; ++i) s += i ? ",99" : "99";
    return s + "]";
  }();
  const std::string cells5000 = [] {
    std::string s = "[";
    for (int i = 0; i < 5000; ++i) s += i ? ",1" : "1";
    return s + "]";
  }();
  const std::string points50 = [] {
    std::string s = "[";
    for (int i = 0; i < 50; ++i) s += fmt::format("{}{{\"X\":{},\"Y\":0}}", i ? "," : "", i);
    return s + "]";
  }();
  struct Case {
    std::string what;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"not JSON", "this is not json"},
      {"truncated JSON", R"({"cmd":5,"Data":{"m":"hi")"},
      {"invalid UTF-8", "{\"cmd\":5,\"Data\":{\"m\":\"\xff\xfe\"}}"},
      {"envelope is an array", "[1,2,3]"},
      {"code is a text", R"({"cmd":"5","Data":{}})"},
      {"message is a number", R"({"cmd":5,"Data":{"m":42}})"},
      {"data is null", R"({"cmd":13,"Data":null})"},
      {"rows are a text", R"({"cmd":13,"Data":{"l":"many"}})"},
      {"unknown code 0", R"({"cmd":0,"Data":{}})"},
      {"unknown code 6", R"({"cmd":6,"Data":{}})"},
      {"unknown code 99", R"({"cmd":99,"Data":{}})"},
      {"negative code", R"({"cmd":-7,"Data":{}})"},
      {"over-long line", std::string(70000, 'x')},
      {"rows 2^31", R"({"cmd":13,"Data":{"l":2147483648}})"},
      {"rows 2^31-1", R"({"cmd":13,"Data":{"l":2147483647}})"},
      {"negative rows", R"({"cmd":13,"Data":{"l":-2147483648}})"},
      {"playfield of three cells", R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2,3],"P":null}}}})"},
      {"playfield of bad cell codes",
       R"({"cmd":12,"Data":{"m":{"0":{"M":)" + cells240 + R"(,"P":null}}}})"},
      {"playfield of 5000 cells",
       R"({"cmd":12,"Data":{"m":{"0":{"M":)" + cells5000 + R"(,"P":null}}}})"},
      {"piece far outside",
       R"({"cmd":12,"Data":{"m":{"0":{"M":null,"P":{"pp":{"X":2147483647,"Y":-2147483648},)"
       R"("pm":[{"X":2147483647,"Y":2147483647},{"X":-2147483648,"Y":0}]},"sp":9223372036854775807}}}})"},
      {"piece of 50 points",
       R"({"cmd":12,"Data":{"m":{"0":{"M":null,"P":{"pp":{"X":3,"Y":3},"pm":)" + points50 +
           "}}}}}"},
      {"many playfields", R"({"cmd":12,"Data":{"m":{"0":{},"1":{},"2":{},"-5":{},"99":{}}}})"},
      {"playfield keys not numbers", R"({"cmd":12,"Data":{"m":{"x":{}}}})"},
      {"join again", JoinLine("again", -1)},
      {"nickname of control bytes", R"({"cmd":4,"Data":{"n":"\u001b[2J\u0007"}})"},
  };

  Live live;
  LineClient alice(live.tcp()), bob(live.unix_path());
  JoinAndWait(alice, "alice", 0);
  JoinAndWait(bob, "bob", 0);
  WaitForStart(alice);
  WaitForStart(bob);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      LineClient evil(live.tcp());
      JoinAndWait(evil, "evil", 1);
      // The server may close the link half-way through a bad line; that is not a failure.
      evil.SendLine(c.line);
      // The others' game goes on: chat still flows.
      std::string marker = fmt::format("still playing {}", ++round);
      ASSERT_TRUE(alice.SendLine(kMovingReport));
      ASSERT_TRUE(bob.SendLine(kMovingReport));
      ASSERT_TRUE(bob.SendLine(ChatLine(marker)));
      EXPECT_TRUE(alice.ReadUntil(IsMessage(marker), kWait));
    }
    // And the server still takes new connections.
    LineClient lister(live.tcp());
    ASSERT_TRUE(lister.SendLine(kListLine));
    EXPECT_TRUE(lister.ReadUntil(IsCmd(16), kWait));
  }
  // Playfields are still distributed, the good players' own among them.
  auto update = alice.ReadUntil(
      [](const std::string& l) {
        return Cmd(l) == 12 && l.find(R"("pn":"alice")") != std::string::npos &&
               l.find(R"("pn":"bob")") != std::string::npos;
      },
      kWait);
  EXPECT_TRUE(update.has_value());
}

// Rules that take seconds run in virtual time; the sockets stay real.
class VirtualLive {
 public:
  VirtualLive() {
    auto s = NewServer({}, kLogStandard, clock_);
    EXPECT_TRUE(s.has_value());
    server_ = *s;
    auto tcp = server_->Listen(pool_.io(), "127.0.0.1:0");
    EXPECT_TRUE(tcp.has_value());
    tcp_ = tcp->address;
  }
  ~VirtualLive() {
    server_->Stop();
    pump_.Jump(0ms);
  }
  const std::string& tcp() const { return tcp_; }
  VirtualPump& pump() { return pump_; }

 private:
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  IoPool pool_{2};
  VirtualPump pump_{clock_};
  std::shared_ptr<Server> server_;
  std::string tcp_;
};

TEST(ServerVirtualTimeTest, GarbageIsRoutedAmongThreePlayers) {
  // In virtual time, so that all three are in before the start however busy the machine.
  VirtualLive live;
  LineClient a(live.tcp()), b(live.tcp()), c(live.tcp());
  JoinAndWait(a, "a", 0);
  JoinAndWait(b, "b", 0);
  JoinAndWait(c, "c", 0);
  live.pump().Jump(kAutoStartDelay);
  for (auto* p : {&a, &b, &c}) WaitForStart(*p);
  int marks = 0;
  // Sends the rows, waits until the server has handled them (commands are handled in
  // order), then lets the garbage task run once.
  auto send = [&](LineClient& from, int rows) {
    ASSERT_TRUE(from.SendLine(fmt::format(R"({{"cmd":13,"Data":{{"l":{}}}}})", rows)));
    const std::string mark = fmt::format("mark {}", ++marks);
    ASSERT_TRUE(from.SendLine(ChatLine(mark)));
    ASSERT_TRUE(from.ReadUntil(IsMessage(mark), kWait));
    live.pump().Jump(kGarbageInterval);
  };
  auto received = [](LineClient& p) {
    auto line = p.ReadUntil(IsCmd(14), kWait);
    return line ? DataInt(*line, "l") : -1;
  };

  // b is out, so a's rows can only go to c; then c's rows only to a.
  ASSERT_TRUE(b.SendLine(kGameOverLine));
  EXPECT_TRUE(c.ReadUntil(IsMessage("b was knocked out"), kWait));
  send(a, 2);
  EXPECT_EQ(received(c), 2);
  send(c, 3);
  EXPECT_EQ(received(a), 3);
  // Now a has received 3 and c 2: a's next rows go to c again.
  send(a, 1);
  EXPECT_EQ(received(c), 1);
  // The totals travel with the playfields: a sent 3, received 3.
  live.pump().Jump(kDistributeInterval);
  auto totals = a.ReadUntil(
      [](const std::string& l) {
        return Cmd(l) == 12 && l.find(R"("pn":"a")") != std::string::npos &&
               l.find(R"("gs":3,"gr":3)") != std::string::npos;
      },
      kWait);
  EXPECT_TRUE(totals.has_value());
}

TEST(ServerLiveTest, DisconnectClosesTheLinkAndTheGameGoesOn) {
  Live live;
  LineClient alice(live.tcp()), bob(live.unix_path());
  JoinAndWait(alice, "alice", 0);
  JoinAndWait(bob, "bob", 0);
  ASSERT_TRUE(alice.SendLine(R"({"cmd":1,"Data":{}})"));
  EXPECT_TRUE(alice.Closed(kWait));
  EXPECT_TRUE(bob.ReadUntil(IsMessage("alice has left the game"), kWait));
}

// A third-party client's Latin-1 chat is taken with a replacement character, not
// answered by closing the link.
TEST(ServerLiveTest, ChatThatIsNotUtf8IsRelayedWithReplacementCharacters) {
  Live live;
  LineClient alice(live.tcp()), bob(live.tcp());
  JoinAndWait(alice, "alice", 0);
  JoinAndWait(bob, "bob", 0);
  ASSERT_TRUE(alice.SendLine("{\"cmd\":5,\"Data\":{\"m\":\"caf\xe9\"}}"));
  EXPECT_TRUE(bob.ReadUntil(IsMessage("caf\xEF\xBF\xBD"), kWait));
  ASSERT_TRUE(alice.SendLine(ChatLine("still here")));
  EXPECT_TRUE(bob.ReadUntil(IsMessage("still here"), kWait));
}

// A connection's own lines (unknown commands here) go through the server's log, never
// straight to standard error.
TEST(ServerLiveTest, ConnectionLinesGoToTheServerLog) {
  Live live;
  std::mutex mu;
  std::vector<std::string> lines;
  live.server().SetLogger([&](std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  });
  LineClient evil(live.tcp());
  ASSERT_TRUE(evil.SendLine(R"({"cmd":99,"Data":{}})"));
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(),
                     R"(unknown serverconn command {"cmd":99,"Data":{}})") != lines.end();
  }));
  live.server().SetLogger(nullptr);
}

TEST(ServerVirtualTimeTest, JoinTimerClosesAListerAfterTenSeconds) {
  VirtualLive live;
  LineClient lister(live.tcp());
  ASSERT_TRUE(lister.SendLine(kListLine));
  ASSERT_TRUE(lister.ReadUntil(IsCmd(16), kWait));
  live.pump().Jump(kJoinTimeout - 100ms);
  ASSERT_TRUE(lister.SendLine(kListLine));
  EXPECT_TRUE(lister.ReadUntil(IsCmd(16), kWait)) << "still served before its 10 s";
  live.pump().Jump(100ms);
  EXPECT_TRUE(lister.Closed(kWait));
}

TEST(ServerVirtualTimeTest, SpeedRuleKnocksOutAPlayerTooFastAfterSevenSeconds) {
  VirtualLive live;
  LineClient alice(live.tcp()), bob(live.tcp());
  JoinAndWait(alice, "alice", 3);  // "Speed limit 40"
  JoinAndWait(bob, "bob", 3);
  ASSERT_TRUE(bob.ReadUntil(IsMessage(kStartingMessage), kWait));
  live.pump().Jump(kAutoStartDelay);
  WaitForStart(alice);
  WaitForStart(bob);
  const std::string too_fast = R"({"cmd":12,"Data":{"m":{"0":{"M":null,"P":null,"sp":46}}}})";
  auto report_then_mark = [&](std::string_view marker) {
    ASSERT_TRUE(alice.SendLine(too_fast));
    ASSERT_TRUE(alice.SendLine(ChatLine(marker)));
    // Commands are handled in order, so a knock-out would come before the marker.
    ASSERT_TRUE(bob.ReadUntil(IsMessage(marker), kWait));
  };

  live.pump().Jump(kSpeedGrace - 1s);
  report_then_mark("within the grace");
  live.pump().Jump(1s + 1ms);
  report_then_mark("after the grace");
  const auto& seen = bob.Seen();
  auto first = [&](std::string_view text) {
    return std::find_if(seen.begin(), seen.end(), IsMessage(text)) - seen.begin();
  };
  std::vector<std::ptrdiff_t> crashes;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (IsMessage("alice went too fast and crashed")(seen[i])) crashes.push_back(i);
  }
  // Announced once: after the grace, not within it.
  EXPECT_THAT(crashes,
              ::testing::ElementsAre(::testing::AllOf(::testing::Gt(first("within the grace")),
                                                      ::testing::Lt(first("after the grace")))));
  bool knocked_out = false;
  for (const auto& l : bob.Seen()) knocked_out |= Cmd(l) == 11 && DataInt(l, "p") == 1;
  EXPECT_TRUE(knocked_out);
}

// One line of a hostile player must not knock it out more than once, nor flood the
// others until they are closed as slow consumers.
TEST(ServerVirtualTimeTest, OneReportOfManyPlayfieldsKnocksOutOnceAndClosesNobody) {
  VirtualLive live;
  std::string flood = R"({"cmd":12,"Data":{"m":{)";
  for (int i = 0; i < 3000; ++i) flood += fmt::format(R"({}"{}":{{"sp":100000}})", i ? "," : "", i);
  flood += "}}}";
  ASSERT_LT(flood.size(), kMaxLineBytes);
  auto count = [](const LineClient& c, std::string_view text) {
    return std::count_if(c.Seen().begin(), c.Seen().end(), IsMessage(text));
  };

  // Alone in the game long after the grace, but no match has started: no rule.
  LineClient alice(live.tcp());
  JoinAndWait(alice, "alice", 3);  // "Speed limit 40"
  live.pump().Jump(kSpeedGrace + 1s);
  ASSERT_TRUE(alice.SendLine(flood));
  ASSERT_TRUE(alice.SendLine(ChatLine("before the start")));
  ASSERT_TRUE(alice.ReadUntil(IsMessage("before the start"), kWait));
  EXPECT_EQ(count(alice, "alice went too fast and crashed"), 0);

  LineClient bob(live.tcp()), carol(live.tcp()), dave(live.tcp());
  for (auto [c, name] : {std::pair{&bob, "bob"}, {&carol, "carol"}, {&dave, "dave"}}) {
    JoinAndWait(*c, name, 3);
  }
  ASSERT_TRUE(bob.ReadUntil(IsMessage(kStartingMessage), kWait));
  live.pump().Jump(kAutoStartDelay);
  for (auto* c : {&alice, &bob, &carol, &dave}) WaitForStart(*c);
  live.pump().Jump(kSpeedGrace + 1s);
  ASSERT_TRUE(alice.SendLine(flood));
  ASSERT_TRUE(alice.SendLine(flood));
  ASSERT_TRUE(alice.SendLine(kGameOverLine));  // out already: changes nothing
  ASSERT_TRUE(alice.SendLine(ChatLine("after the flood")));
  for (auto* c : {&bob, &carol, &dave}) {
    ASSERT_TRUE(c->ReadUntil(IsMessage("after the flood"), kWait)) << "closed as slow?";
    EXPECT_EQ(count(*c, "alice went too fast and crashed"), 1);
    EXPECT_EQ(count(*c, "alice was knocked out"), 0);
  }
}

}  // namespace
}  // namespace quadrel::game
