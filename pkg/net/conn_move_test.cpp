#include "pkg/net/conn_asio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/conn_testing.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using namespace quadrel::game::testing;

INSTANTIATE_TEST_SUITE_P(Sockets, ConnMoveTest, ::testing::Values(Kind::kTcp, Kind::kUnix),
                         KindName);

// An echo while the connection moves back and forth every hundred lines under a steady
// stream: every line arrives once and in order both ways, and after the last move the
// connection's work runs on the thread it moved to.
TEST_P(ConnMoveTest, NothingLostReorderedOrDuplicatedWhileMovingBackAndForth) {
  ConnSettings s;
  s.keep_alive = std::chrono::hours(1);  // no ping among the echoes on a slow run
  auto [conn, peer] = Open(clock::NewAsioClock(pool_.context(0)), s);
  // Held weakly by the handler: a test that fails early leaves it nothing to touch.
  struct Echo {
    std::mutex mu;
    std::vector<std::string> got;
    std::thread::id handled_on;
    std::promise<void> ended;
    Conn::Handler fn;
  };
  auto echo = std::make_shared<Echo>();
  echo->fn = [weak = std::weak_ptr<Echo>(echo), c = conn.get()](auto cmd) {
    auto e = weak.lock();
    if (!e) return;
    if (!cmd) return e->ended.set_value();
    const std::string text = std::get<GameCommandMessage>(*cmd).Message;
    {
      std::lock_guard lock(e->mu);
      e->got.push_back(text);
      e->handled_on = std::this_thread::get_id();
    }
    c->Write(Msg(text));
    c->Receive(e->fn);
  };
  conn->Receive(echo->fn);
  constexpr int kLines = 3000;
  std::thread sender([&peer] {
    for (int i = 0; i < kLines; i += 10) {
      std::string burst;
      for (int j = i; j < i + 10; ++j) burst += LineOf(Msg(std::to_string(j)));
      peer.Send(burst);
    }
  });
  // Joined on every way out; a failed check closes the link, which ends the sender's writes.
  struct Joiner {
    std::thread& t;
    std::shared_ptr<Conn> c;
    ~Joiner() {
      c->Close();
      t.join();
    }
  } joiner{sender, conn};
  int moves = 0;
  for (int i = 0; i < kLines; ++i) {
    if (i % 100 == 50) {
      ASSERT_TRUE(Eventually([&] { return !conn->Moving(); }));
      conn->MoveBeside(StrandOn(++moves % 2));
    }
    auto line = peer.ReadLine();
    ASSERT_TRUE(line.has_value()) << "echo " << i << " missing";
    ASSERT_EQ(*line + "\n", LineOf(Msg(std::to_string(i))));
  }
  EXPECT_EQ(moves, 30);
  ASSERT_TRUE(Eventually([&] { return !conn->Moving(); }));
  peer.Send(LineOf(Msg("last")));
  EXPECT_EQ(peer.ReadLine(), std::optional<std::string>(R"({"cmd":5,"Data":{"m":"last"}})"));
  const std::thread::id last_move_went_to = ThreadOf(moves % 2);
  {
    std::lock_guard lock(echo->mu);
    ASSERT_EQ(echo->got.size(), kLines + 1u);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(echo->got[i], std::to_string(i));
    EXPECT_EQ(echo->handled_on, last_move_went_to);
  }
  conn->Close();
  EXPECT_EQ(echo->ended.get_future().wait_for(5s), std::future_status::ready);
}

// A move asked for while a large write is stuck waits for it: the peer, reading late, gets
// every byte in order, and only then does the connection move (its first context blocked
// from then on, it still serves).
TEST_P(ConnMoveTest, AWriteInFlightIsFinishedBeforeTheMove) {
  ConnSettings s;
  s.max_unsent_bytes = std::size_t{1} << 30;
  s.keep_alive = std::chrono::hours(1);
  auto [conn, peer] = Open(clock::NewAsioClock(pool_.context(0)), s);
  std::vector<EncodedCommand> big;
  for (int i = 0; i < 100; ++i) big.push_back(EncodeCommand(Msg(std::string(60000, 'a' + i % 26))));
  for (const auto& b : big) conn->Write(b);
  ASSERT_TRUE(Eventually([&] { return conn->WriteInFlight(); }));
  conn->MoveBeside(StrandOn(1));
  EXPECT_TRUE(conn->Moving());
  for (int i = 0; i < 100; ++i) {
    auto line = peer.ReadLine();
    ASSERT_TRUE(line.has_value()) << "line " << i << " missing";
    ASSERT_TRUE(*line + "\n" == *big[i].line) << "line " << i;
  }
  ASSERT_TRUE(Eventually([&] { return !conn->Moving(); }));
  Block(0);
  peer.Send(LineOf(GameCommandPing{.Message = "moved"}));
  EXPECT_EQ(peer.ReadLine(), std::optional<std::string>(R"({"cmd":3,"Data":{"m":"moved"}})"));
  peer.Send(LineOf(Msg("in")));
  EXPECT_TRUE(Eventually([&] { return conn->InQueued() == 1; }));
}

// ---- On the connection's own thread ---------------------------------------------------
// Socket and clock on one single-threaded context: writes asked for there start at once,
// and a read's commands reach the handler in the read's own task.

// Writes from the io thread while one waits for a full socket queue behind it: the peer,
// reading late, gets every line once and in order.
TEST_P(ConnMoveTest, WritesFromItsOwnThreadQueueBehindOneInFlight) {
  ConnSettings s;
  s.max_unsent_bytes = std::size_t{1} << 30;
  s.keep_alive = std::chrono::hours(1);
  auto [conn, peer] = Open(StrandOn(0), s);
  // A fixed send buffer: loopback TCP would otherwise grow its buffers to take it all.
  const int sndbuf = 64 << 10;
  ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  auto lines = std::make_shared<std::vector<EncodedCommand>>();
  for (int i = 0; i < 120; ++i) {
    const std::size_t size = i % 3 == 0 ? 60000 : 1 + i;  // 2.4 MB in all: more than it takes
    lines->push_back(EncodeCommand(Msg(std::string(size, 'a' + i % 26))));
  }
  auto in_flight = std::make_shared<std::promise<int>>();
  asio::post(pool_.context(0), [c = conn, lines, in_flight] {
    int waiting = 0;  // writes asked for while an earlier one was in flight
    for (const auto& l : *lines) {
      waiting += c->WriteInFlight();
      c->Write(l);
    }
    in_flight->set_value(waiting);
  });
  auto waiting = in_flight->get_future();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_GT(waiting.get(), 0) << "the socket took everything at once: nothing was tested";
  for (std::size_t i = 0; i < lines->size(); ++i) {
    auto line = peer.ReadLine();
    ASSERT_TRUE(line.has_value()) << "line " << i << " missing";
    ASSERT_TRUE(*line + "\n" == *(*lines)[i].line) << "line " << i;
  }
  EXPECT_TRUE(Eventually([&] { return conn->UnsentBytes() == 0 && !conn->WriteInFlight(); }));
}

// Closed from another thread while the io thread writes: what the peer got is the start of
// what was written, in order; every write counts as done; In ends.
TEST_P(ConnMoveTest, CloseWhileItsOwnThreadWrites) {
  ConnSettings s;
  s.max_unsent_commands = 1 << 20;
  s.max_unsent_bytes = std::size_t{1} << 30;
  s.keep_alive = std::chrono::hours(1);
  auto [conn, peer] = Open(StrandOn(0), s);
  // Batches, each posted after the last, so the io thread also runs the socket's completions
  // between them: one loop of every write would hold it for seconds on a loaded machine.
  auto batch = std::make_shared<std::function<void(int)>>();
  *batch = [c = conn, &io = pool_.context(0), weak = std::weak_ptr(batch)](int from) {
    int i = from;
    for (; i < from + 1000 && i < 100000 && !c->Terminated(); ++i) c->Write(Msg(std::to_string(i)));
    if (i == from + 1000)
      if (auto next = weak.lock()) asio::post(io, [next, i] { (*next)(i); });
  };
  asio::post(pool_.context(0), [batch] { (*batch)(0); });
  int got = 0;
  for (; got < 200; ++got) {
    auto line = peer.ReadLine();
    ASSERT_TRUE(line.has_value()) << "line " << got << " missing";
    ASSERT_EQ(*line + "\n", LineOf(Msg(std::to_string(got))));
  }
  conn->Close();
  for (;; ++got) {
    auto line = peer.ReadLine();
    if (!line) break;
    ASSERT_EQ(*line + "\n", LineOf(Msg(std::to_string(got))));
  }
  auto done = std::make_shared<std::promise<void>>();
  conn->WhenWritesDone([done] { done->set_value(); });
  EXPECT_EQ(done->get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Eventually([&] { return conn->InEnded(); }));
  EXPECT_EQ(conn->UnsentBytes(), 0u);
}

// A handler that moves its connection on the first command of a burst (as a join does)
// gets the rest once each and in order, and afterwards runs where the connection went.
TEST_P(ConnMoveTest, HandlerThatMovesItsConnectionGetsTheRestInOrder) {
  ConnSettings s;
  s.keep_alive = std::chrono::hours(1);
  auto [conn, peer] = Open(StrandOn(0), s);
  struct State {
    std::mutex mu;
    std::vector<std::string> got;
    std::thread::id last_on;
    std::shared_ptr<clock::Clock> to;
    Conn::Handler fn;
  };
  auto st = std::make_shared<State>();
  st->to = StrandOn(1);
  st->fn = [weak = std::weak_ptr<State>(st), c = conn.get()](auto cmd) {
    auto st = weak.lock();
    if (!st || !cmd) return;
    const std::string text = std::get<GameCommandMessage>(*cmd).Message;
    {
      std::lock_guard lock(st->mu);
      st->got.push_back(text);
      st->last_on = std::this_thread::get_id();
    }
    if (text == "move") c->MoveBeside(st->to);
    c->Receive(st->fn);
  };
  conn->Receive(st->fn);
  std::vector<std::string> sent{"move"};
  std::string burst = LineOf(Msg("move"));
  for (int i = 0; i < 30; ++i) {
    sent.push_back(std::to_string(i));
    burst += LineOf(Msg(sent.back()));
  }
  peer.Send(burst);
  const auto got = [&] {
    std::lock_guard lock(st->mu);
    return st->got;
  };
  ASSERT_TRUE(Eventually([&] { return got().size() == sent.size() && !conn->Moving(); }));
  EXPECT_EQ(got(), sent);
  peer.Send(LineOf(Msg("after")));
  ASSERT_TRUE(Eventually([&] { return got().size() == sent.size() + 1; }));
  std::lock_guard lock(st->mu);
  EXPECT_EQ(st->got.back(), "after");
  EXPECT_EQ(st->last_on, ThreadOf(1));
}

}  // namespace
}  // namespace quadrel::game
