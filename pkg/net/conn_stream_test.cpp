#include "pkg/net/conn_stream.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "pkg/clock/asio_pool.h"
#include "pkg/net/conn_testing.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using namespace quadrel::game::testing;
using ::testing::StartsWith;

// ---- The stream side alone -----------------------------------------------------------

// Stands in for the connection: owns the stream, as a connection does, and records what the
// hooks are handed and on which thread.
class Recorder : public StreamHooks {
 public:
  using Event = std::pair<std::string, std::thread::id>;

  Recorder(ConnStream::Socket socket, std::size_t pause_at)
      : stream(std::move(socket), 64), pause_at_(pause_at) {}

  Verdict Lines(LineSource& lines) override {
    std::lock_guard lock(mu_);
    events_.push_back({"lines", std::this_thread::get_id()});
    for (std::string_view line;;) {
      if (got_.size() >= pause_at_) {
        ++pauses_;
        return Verdict::kPause;
      }
      if (!lines.Next(line)) return Verdict::kMore;
      got_.push_back({std::string(line), std::this_thread::get_id()});
    }
  }
  void End() override { Record("end"); }
  void Moved() { Record("moved"); }
  void PauseAt(std::size_t n) {
    std::lock_guard lock(mu_);
    pause_at_ = n;
  }

  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    for (const auto& g : got_) texts.push_back(g.first);
    return texts;
  }
  std::thread::id LastLineOn() {
    std::lock_guard lock(mu_);
    return got_.back().second;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Ends() {
    int n = 0;
    for (const auto& e : Events()) n += e.first == "end";
    return n;
  }
  int Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  ConnStream stream;

 private:
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(what), std::this_thread::get_id()});
  }

  std::mutex mu_;
  std::size_t pause_at_;
  int pauses_ = 0;
  std::vector<Event> got_;  // each line and where it was handed over
  std::vector<Event> events_;
};

// A stream on context 0 of a pool of two, and the raw peer on a Unix socket pair.
class ConnStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start(); }
  void TearDown() override {
    if (rec_) rec_->stream.Close();
    // What the stream still has queued holds the recorder: let it finish first.
    EXPECT_TRUE(Eventually([&] { return rec_.use_count() <= 1; }));
    rec_.reset();
    pool_.Stop();
  }

  Peer Open(std::size_t pause_at = SIZE_MAX) {
    asio::local::stream_protocol::socket near(pool_.context(0)), far(pool_.context(0));
    asio::local::connect_pair(near, far);
    rec_ = std::make_shared<Recorder>(ConnStream::Socket(std::move(near)), pause_at);
    rec_->stream.Start(rec_);
    return Peer(GenericSocket(std::move(far)));
  }
  // The thread of context i, once what was queued there before has run.
  std::thread::id ThreadOf(int i) {
    std::promise<std::thread::id> id;
    asio::post(pool_.context(i), [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }

  clock::AsioPool pool_{2};
  std::shared_ptr<Recorder> rec_;
};

// Lines cut anywhere reach the line hook whole and in order; a line over the limit (64
// here) ends the stream, once, and no line after it is handed on.
TEST_F(ConnStreamTest, LinesInOrderThenOneEnd) {
  Peer peer = Open();
  peer.Send("one\ntw");
  ASSERT_TRUE(Eventually([&] { return rec_->Got().size() == 1; }));
  peer.Send("o\r\nthree\n" + std::string(65, 'x') + "\nfour\n");
  ASSERT_TRUE(Eventually([&] { return rec_->Ends() > 0; }));
  ThreadOf(0);
  EXPECT_EQ(rec_->Got(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(rec_->Ends(), 1);
  rec_->stream.Close();
  EXPECT_TRUE(peer.SeesEnd());
}

// A pause keeps the lines already read and reads nothing more until a Resume finds room;
// then the rest come in order, and the end of the stream after them.
TEST_F(ConnStreamTest, PauseHoldsTheRestUntilResume) {
  Peer peer = Open(/*pause_at=*/2);
  peer.Send("a\nb\nc\nd\n");
  ASSERT_TRUE(Eventually([&] { return rec_->Pauses() == 1; }));
  EXPECT_EQ(rec_->Got(), (std::vector<std::string>{"a", "b"}));
  peer.Send("e\n");
  peer.ShutdownWrite();
  ThreadOf(0);
  const std::uint64_t read = rec_->stream.BytesRead();
  rec_->stream.Resume();  // still full: it pauses again at once
  ASSERT_TRUE(Eventually([&] { return rec_->Pauses() == 2; }));
  ThreadOf(0);
  EXPECT_EQ(rec_->stream.BytesRead(), read) << "read while paused";
  EXPECT_EQ(rec_->Ends(), 0);
  rec_->PauseAt(SIZE_MAX);
  rec_->stream.Resume();
  ASSERT_TRUE(Eventually([&] { return rec_->Ends() == 1; }));
  EXPECT_EQ(rec_->Got(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// A write completes with ok once the peer can read all of it; on a closed socket, with not ok.
TEST_F(ConnStreamTest, WritesCompleteOnTheStrand) {
  Peer peer = Open();
  const std::vector<ConnStream::Line> lines{std::make_shared<const std::string>("x\n"),
                                            std::make_shared<const std::string>("y\n")};
  std::promise<bool> first, second;
  rec_->stream.Post(
      [&, keep = rec_] { rec_->stream.Write(lines, [&, keep](bool ok) { first.set_value(ok); }); });
  EXPECT_EQ(peer.ReadLine(), std::optional<std::string>("x"));
  EXPECT_EQ(peer.ReadLine(), std::optional<std::string>("y"));
  EXPECT_TRUE(first.get_future().get());
  EXPECT_EQ(rec_->stream.BytesWritten(), 4u);
  rec_->stream.Close();
  rec_->stream.Post([&, keep = rec_] {
    rec_->stream.Write(lines, [&, keep](bool ok) { second.set_value(ok); });
  });
  EXPECT_FALSE(second.get_future().get());
}

// A move stops the pending read, runs its done on the old thread before anything of the
// stream runs on the new one, and reading goes on there. A move to where it is does nothing.
TEST_F(ConnStreamTest, MoveHandsOverBeforeTheStreamGoesOn) {
  Peer peer = Open();
  peer.Send("before\n");
  ASSERT_TRUE(Eventually([&] { return rec_->Got().size() == 1; }));
  ASSERT_TRUE(
      rec_->stream.Move(pool_.context(1), [r = rec_.get()](asio::io_context&) { r->Moved(); }));
  ASSERT_TRUE(Eventually([&] { return !rec_->stream.Moving(); }));
  EXPECT_EQ(rec_->stream.Io(), &pool_.context(1));
  EXPECT_FALSE(rec_->stream.Move(pool_.context(1), [](asio::io_context&) {}));
  peer.Send("after\n");
  ASSERT_TRUE(Eventually([&] { return rec_->Got().size() == 2; }));
  EXPECT_EQ(rec_->Got().back(), "after");
  const std::thread::id old_thread = ThreadOf(0), new_thread = ThreadOf(1);
  EXPECT_EQ(rec_->LastLineOn(), new_thread);
  const auto events = rec_->Events();
  const auto moved = std::find(events.begin(), events.end(), Recorder::Event{"moved", old_thread});
  ASSERT_NE(moved, events.end()) << "done ran on the old thread";
  for (auto e = events.begin(); e != events.end(); ++e) {
    EXPECT_EQ(e->second == new_thread, e > moved) << e->first << " at " << e - events.begin();
  }
}

// ---- Reading through a connection ----------------------------------------------------

// Lines split anywhere, with or without carriage return, the last one without line feed;
// every command stamped with the connection's player whatever the peer claims.
TEST_P(ConnTest, FramingAndStamping) {
  auto [conn, peer] = Open();
  conn->SetPlayer(7);
  std::string a = LineOf(Msg("a", 3));
  a.insert(a.size() - 1, "\r");
  const std::string b = LineOf(Msg("b", -1));
  const std::string c = LineOf(Msg("c"));
  std::string d = LineOf(Msg("d", 99));
  d.pop_back();
  peer.Send(a + b + c.substr(0, 5));
  peer.Send(c.substr(5) + d);
  peer.ShutdownWrite();

  for (const char* want : {"a", "b", "c", "d"}) {
    auto got = Next(*conn);
    ASSERT_TRUE(got.has_value()) << want;
    EXPECT_EQ(*got, Msg(want, 7));
  }
  EXPECT_TRUE(Eventually([&] { return conn->InEnded(); }));
  EXPECT_TRUE(conn->Terminated());
}

TEST_P(ConnTest, LineLengthLimit) {
  // A Message line padded to exactly n bytes before its line feed.
  const auto line_of = [](std::size_t n) {
    std::string l = LineOf(Msg(""));
    l = LineOf(Msg(std::string(n - (l.size() - 1) - 6, 'x')));  // 6: "m":"" and a comma
    l.pop_back();
    return l;
  };
  ASSERT_EQ(line_of(65535).size(), 65535u);
  {
    auto [conn, peer] = Open();
    peer.Send(line_of(65535) + "\n" + LineOf(Msg("after")));
    auto got = Next(*conn);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<GameCommandMessage>(*got).Message.size(), 65535u - 25);
    EXPECT_EQ(Next(*conn), Msg("after"));
    EXPECT_FALSE(conn->Terminated());
  }
  {
    auto [conn, peer] = Open();
    peer.Send(line_of(65536) + "\n");
    EXPECT_TRUE(peer.SeesEnd());
    EXPECT_TRUE(Eventually([&] { return conn->InEnded(); }));
  }
  {
    // Over the limit without any line feed yet: no need to wait for one.
    auto [conn, peer] = Open();
    peer.Send(std::string(70000, ' '));
    EXPECT_TRUE(peer.SeesEnd());
  }
}

TEST_P(ConnTest, PingAnsweredInsideTheConnection) {
  auto [conn, peer] = Open();
  peer.Send(LineOf(GameCommandPing{.Message = "m12345"}) + LineOf(Msg("next")));
  auto pong = peer.ReadLine();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, R"({"cmd":3,"Data":{"m":"m12345"}})");
  // The ping itself never reaches the consumer.
  EXPECT_EQ(Next(*conn), Msg("next"));
}

TEST_P(ConnTest, UnknownCodesAreLoggedAndSkipped) {
  auto [conn, peer] = Open();
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "\u009bx";
  const std::string junk = "{\"cmd\":42,\t\"Data\":\"" + long_text + "\"}";
  peer.Send("{\"cmd\":6,\"Data\":{}}\n{\"cmd\":0}\n" + junk + "\n" + LineOf(Msg("still here")));
  EXPECT_EQ(Next(*conn), Msg("still here"));
  const auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "unknown serverconn command {\"cmd\":6,\"Data\":{}}");
  EXPECT_EQ(log[1], "unknown serverconn command {\"cmd\":0}");
  // Cut short, at a character boundary; escaping is the printer's (EscapeLogLine), once.
  EXPECT_THAT(log[2], StartsWith("unknown serverconn command {\"cmd\":42,\t\"Data\":\"\u009bx"));
  EXPECT_LT(log[2].size(), 400u);
  ASSERT_THAT(log[2], ::testing::EndsWith("..."));
  const std::string kept = log[2].substr(0, log[2].size() - 3);
  EXPECT_EQ(junk.substr(0, kept.size() - 27), kept.substr(27));  // after "unknown ... command "
  EXPECT_NE(static_cast<unsigned char>(junk[kept.size() - 27]) & 0xC0, 0x80u) << "half a character";
}

// A peer repeating bad lines gets a few of them into the log per window, then a count.
TEST_P(ConnTest, RepeatedLogLinesAreRateLimitedPerConnection) {
  ConnSettings settings;
  settings.log_burst = 3;
  settings.log_window = 10s;
  auto [conn, peer] = Open(settings);
  std::string burst;
  for (int i = 0; i < 8; ++i) burst += "{\"cmd\":99}\n";
  peer.Send(burst + LineOf(Msg("one")));
  ASSERT_EQ(Next(*conn), Msg("one"));  // lines are handled in order: all 8 were seen
  EXPECT_EQ(Log(), std::vector<std::string>(3, "unknown serverconn command {\"cmd\":99}"));
  Advance(9s);
  peer.Send("{\"cmd\":98}\n" + LineOf(Msg("two")));
  ASSERT_EQ(Next(*conn), Msg("two"));
  EXPECT_EQ(Log().size(), 3u) << "still the same window";
  Advance(1s);
  peer.Send("{\"cmd\":97}\n" + LineOf(Msg("three")));
  ASSERT_EQ(Next(*conn), Msg("three"));
  auto log = Log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "6 log lines of the connection of player 0 suppressed");
  EXPECT_EQ(log[4], "unknown serverconn command {\"cmd\":97}");
}

TEST_P(ConnTest, UndecodableLinesClose) {
  const std::string cases[] = {
      R"({"cmd":5,"Data":{"m":5}})",  R"({"cmd":2,"Data":[]})", "not json", " ",
      R"({"cmd":5,"Data":{"m":"cut)",  // (bytes that are not UTF-8 are taken: see command.h)
  };
  for (const std::string& bad : cases) {
    auto [conn, peer] = Open();
    peer.Send(LineOf(Msg("before")) + bad + "\n" + LineOf(Msg("after")));
    EXPECT_EQ(Next(*conn), Msg("before")) << bad;
    EXPECT_TRUE(Eventually([&] { return conn->InEnded(); })) << bad;
    EXPECT_TRUE(peer.SeesEnd()) << bad;
  }
}

// An empty line is skipped; an envelope without Data is its command with an empty record.
TEST_P(ConnTest, LinesThatCarryNothingKeepTheConnection) {
  auto [conn, peer] = Open();
  peer.Send(LineOf(Msg("before")) + "\n\r\n{\"cmd\":5}\n" + LineOf(Msg("after")));
  EXPECT_EQ(Next(*conn), Msg("before"));
  EXPECT_EQ(Next(*conn), Msg(""));
  EXPECT_EQ(Next(*conn), Msg("after"));
  EXPECT_FALSE(conn->InEnded());
  EXPECT_FALSE(conn->Terminated());
}

// While nobody takes from In the socket is not read; nothing is lost or reordered, the
// wait does not count against the read deadline, and a second consumer takes over where
// the first stopped.
TEST_P(ConnTest, BackPressureAndHandOver) {
  auto [conn, peer] = Open();
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += LineOf(Msg(std::to_string(i)));
  peer.Send(lines);
  // The state that matters: reading has paused (ten queued is not yet paused).
  ASSERT_TRUE(Eventually([&] { return conn->ReadPaused(); }));
  EXPECT_EQ(conn->InQueued(), 10u);
  // 40 s of virtual time, a second at a time: the keep-alive pings written meanwhile reach the
  // socket as they would within a second (one jump of 40 s would find the first ping's write
  // still counted in flight after 30 s and close for the write deadline, not the rule here).
  for (int s = 0; s < 40; ++s) Advance(1s);
  EXPECT_FALSE(conn->Terminated());

  std::vector<std::string> first, second;
  std::function<void(std::optional<GameCommandAny>)> take_five = [&](auto c) {
    ASSERT_TRUE(c.has_value());
    first.push_back(std::get<GameCommandMessage>(*c).Message);
    if (first.size() < 5) conn->Receive(take_five);
  };
  std::function<void(std::optional<GameCommandAny>)> take_rest = [&](auto c) {
    if (!c) return;
    second.push_back(std::get<GameCommandMessage>(*c).Message);
    conn->Receive(take_rest);
  };
  conn->Receive(take_five);
  ASSERT_TRUE(Eventually([&] {
    clock_->RunDue();
    return first.size() == 5;
  }));
  conn->Receive(take_rest);
  ASSERT_TRUE(Eventually([&] {
    clock_->RunDue();
    return second.size() == 35;
  }));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(i < 5 ? first[i] : second[i - 5], std::to_string(i));
  }
  EXPECT_FALSE(conn->Terminated());
}

// What a server-side connection holds for a peer is bounded by the peer's bytes, not by
// what its lines expand to: one playfield per report, no game list of its own, and In
// bounded in bytes.
TEST_P(ConnTest, ServerLimitsBoundWhatALineCosts) {
  ConnSettings settings;
  settings.decode = kServerDecodeLimits;
  auto [conn, peer] = Open(settings);
  std::string report = R"({"cmd":12,"Data":{"m":{)";
  for (int i = 0; i < 6400; ++i) report += fmt::format(R"({}"{}":{{}})", i ? "," : "", i);
  report += "}}}";
  std::string list = R"({"cmd":16,"Data":{"g":[null)";
  for (int i = 1; i < 13000; ++i) list += ",null";
  list += "]}}";
  ASSERT_LT(std::max(report.size(), list.size()), 65535u);
  peer.Send(report + "\n" + list + "\n");
  auto got = Next(*conn);
  ASSERT_TRUE(got && std::holds_alternative<GameCommandUpdateMatrix>(*got));
  const auto& matrixes = std::get<GameCommandUpdateMatrix>(*got).Matrixes;
  ASSERT_EQ(matrixes.size(), 1u);
  EXPECT_EQ(matrixes.begin()->first, 0);
  EXPECT_EQ(Next(*conn), std::optional<GameCommandAny>(GameCommandListGames{}));

  // Sent from a thread of its own: the socket's buffers fill once reading pauses.
  const std::string chat = LineOf(Msg(std::string(60000, 'c')));
  std::thread sender([&peer, &chat] {
    for (int i = 0; i < 10; ++i) peer.Send(chat);
  });
  const bool paused = Eventually([&] { return conn->ReadPaused(); });
  // Four lines stay under 256 KiB; the fifth passes it and reading pauses.
  const std::size_t queued = conn->InQueued();
  int taken = 0;
  while (taken < 10 && Next(*conn)) ++taken;
  if (taken < 10) conn->Close();  // a failure must not leave the sender blocked
  sender.join();
  EXPECT_TRUE(paused);
  EXPECT_EQ(queued, 5u);
  EXPECT_EQ(taken, 10) << "reading resumes as In drains";
}

}  // namespace
}  // namespace quadrel::game
