#include "pkg/net/conn_deadlines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/conn_testing.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using namespace quadrel::game::testing;
using ::testing::StartsWith;

TEST_P(ConnTest, SilentPeerDroppedAfterReadDeadline) {
  auto [conn, peer] = Open();
  Advance(29999ms);
  EXPECT_FALSE(conn->Terminated());
  Advance(1ms);
  EXPECT_TRUE(conn->Terminated());
  EXPECT_TRUE(peer.SeesEnd());
}

TEST_P(ConnTest, EveryLineRenewsTheDeadlineButUnknownOnesDoNot) {
  auto [conn, peer] = Open();
  Advance(20s);
  peer.Send(LineOf(Msg("x")));
  ASSERT_TRUE(Next(*conn).has_value());
  Advance(20s);
  peer.Send("{\"cmd\":6}\n");
  ASSERT_TRUE(Eventually([&] { return Log().size() == 1; }));
  Advance(9999ms);
  EXPECT_FALSE(conn->Terminated());
  Advance(1ms);
  EXPECT_TRUE(conn->Terminated());
}

// While In is full the socket is not read and the read deadline stands still; once the
// consumer takes a command the deadline starts anew: the wait does not count, whatever its
// length, and no further line need come to renew it.
TEST_P(ConnTest, ReadDeadlineStandsStillWhileInIsFullAndStartsAnewOnResume) {
  auto [conn, peer] = Open();
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += LineOf(Msg(std::to_string(i)));
  peer.Send(lines);  // exactly In's capacity: reading pauses with nothing left behind
  ASSERT_TRUE(Eventually([&] { return conn->ReadPaused(); }));
  // Past two whole read timeouts, a second at a time (see BackPressureAndHandOver).
  for (int s = 0; s < 75; ++s) Advance(1s);
  ASSERT_FALSE(conn->Terminated()) << "the read deadline ran while reading was paused";
  ASSERT_TRUE(conn->TryReceive().has_value());
  ASSERT_FALSE(conn->ReadPaused());
  for (int s = 0; s < 29; ++s) Advance(1s);
  Advance(999ms);
  EXPECT_FALSE(conn->Terminated()) << "the time spent paused counted against the deadline";
  Advance(1ms);
  EXPECT_TRUE(conn->Terminated());
}

// Keep-alive pings go out every 7 s; a peer that only answers them stays connected.
TEST_P(ConnTest, PeerAnsweringPingsStaysConnected) {
  auto [conn, peer] = Open();
  Advance(6999ms);
  conn->Write(Msg("mark"));  // the first line out: no ping came before 7 s
  EXPECT_EQ(peer.ReadLine(), std::optional<std::string>(R"({"cmd":5,"Data":{"m":"mark"}})"));
  for (int tick = 1; tick <= 10; ++tick) {
    Advance(tick == 1 ? 1ms : 7s);
    auto line = peer.ReadLine();
    ASSERT_TRUE(line.has_value()) << tick;
    auto ping = DecodeLine(*line);
    ASSERT_TRUE(ping.has_value());
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch())
            .count();
    EXPECT_EQ(std::get<GameCommandAny>(*ping),
              GameCommandAny(GameCommandPing{.Message = "a" + std::to_string(ns)}));
    peer.Send(LineOf(GameCommandPong{.Message = "a" + std::to_string(ns)}));
    auto pong = Next(*conn);
    ASSERT_TRUE(pong.has_value());
    EXPECT_TRUE(std::holds_alternative<GameCommandPong>(*pong));
  }
  EXPECT_FALSE(conn->Terminated());
}

TEST_P(ConnTest, WriteDeadlineClosesAStalledWrite) {
  ConnSettings s;
  s.read_timeout = std::chrono::hours(1);
  s.max_unsent_bytes = std::size_t{1} << 30;
  s.max_unsent_commands = 100000;
  s.max_line = std::size_t{32} << 20;
  auto [conn, peer] = Open(s);
  // One line far larger than the socket buffers hold: its write is the only one, so the
  // write in flight once the kernel takes no more is the one that started at time zero.
  conn->Write(EncodeCommand(Msg(std::string(std::size_t{16} << 20, 'z'))));
  ASSERT_TRUE(Eventually([&] { return conn->WriteInFlight() && SendingStalled(fd_); }));
  clock_->Advance(29999ms);
  EXPECT_FALSE(conn->Terminated());
  clock_->Advance(1ms);
  ASSERT_TRUE(conn->Terminated());  // else Wait would not return
  conn->Wait();
  EXPECT_TRUE(Eventually([&] { return conn->InEnded(); }));
}

// In virtual time: the read deadline and the keep-alive keep their schedule across a move,
// with the old context blocked after it. Moves that cannot be made do nothing.
TEST_P(ConnMoveTest, DeadlinesAndKeepAliveFollowTheConnection) {
  auto [conn, peer] = Open(clock_);
  peer.Send(LineOf(Msg("hello")));
  ASSERT_TRUE(Eventually([&] { return conn->InQueued() == 1; }));  // read at virtual 0
  Advance(3s);
  conn->MoveBeside(clock_);  // no io_context behind a ManualClock
  EXPECT_FALSE(conn->Moving());
  MoveConn(*conn, clock_, pool_.context(1));
  ASSERT_TRUE(Eventually([&] { return !conn->Moving(); }));
  Block(0);
  // The first ping is due at 7 s: none before a line written at 6.999 s.
  Advance(3999ms);
  conn->Write(Msg("mark"));
  EXPECT_EQ(peer.ReadLine(), std::optional<std::string>(R"({"cmd":5,"Data":{"m":"mark"}})"));
  Advance(1ms);
  auto ping = peer.ReadLine();
  ASSERT_TRUE(ping.has_value());
  EXPECT_THAT(*ping, StartsWith(R"({"cmd":2,"Data":{"m":"a)"));
  // The read deadline: 30 s after the line read at 0.
  Advance(22999ms);
  EXPECT_FALSE(conn->Terminated());
  Advance(1ms);
  EXPECT_TRUE(conn->Terminated());
  EXPECT_TRUE(peer.SeesEnd());

  auto local = NewLocalConn(clock_, nullptr);
  local->MoveBeside(StrandOn(1));
  EXPECT_FALSE(local->Moving());
}

}  // namespace
}  // namespace quadrel::game
