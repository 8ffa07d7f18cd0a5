#include "pkg/net/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/conn_testing.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using namespace quadrel::game::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

INSTANTIATE_TEST_SUITE_P(Sockets, ConnTest, ::testing::Values(Kind::kTcp, Kind::kUnix), KindName);

TEST_P(ConnTest, WritesGoOutInOrder) {
  auto [conn, peer] = Open();
  for (int i = 0; i < 200; ++i) conn->Write(Msg(std::to_string(i)));  // under the bound
  for (int i = 0; i < 200; ++i) {
    auto line = peer.ReadLine();
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(*line + "\n", LineOf(Msg(std::to_string(i))));
  }
  conn->Wait();
  EXPECT_EQ(conn->UnsentBytes(), 0u);
}

// A peer that stops reading gets its link closed; the others are served meanwhile and no
// writer ever waits.
TEST_P(ConnTest, SlowConsumerClosed) {
  auto [slow, stuck] = Open();
  auto [fast, reader] = Open();
  const EncodedCommand big = EncodeCommand(Msg(std::string(60000, 'z')));
  int written = 0;
  for (; written < 400 && !slow->Terminated(); ++written) {
    slow->Write(big);
    fast->Write(big);
    ASSERT_TRUE(reader.ReadLine().has_value()) << written;
  }
  EXPECT_TRUE(slow->Terminated());
  EXPECT_LT(written, 400);
  slow->Wait();  // the dropped writes count as done
  EXPECT_TRUE(Eventually([&] { return slow->InEnded(); }));
  EXPECT_THAT(Log(), ::testing::Contains(HasSubstr("closing slow connection")));
  fast->Write(Msg("still served"));
  EXPECT_EQ(reader.ReadLine(),
            std::optional<std::string>(R"({"cmd":5,"Data":{"m":"still served"}})"));
}

TEST_P(ConnTest, CloseDropsQueuedWritesAndEndsIn) {
  auto [conn, peer] = Open();
  std::atomic<bool> ended{false};
  std::vector<GameCommandAny> got;
  std::function<void(std::optional<GameCommandAny>)> receive = [&](auto c) {
    if (!c) {
      ended = true;
      return;
    }
    got.push_back(*c);
    conn->Receive(receive);
  };
  conn->Receive(receive);
  peer.Send(LineOf(Msg("delivered")));
  ASSERT_TRUE(Eventually([&] {
    clock_->RunDue();
    return !got.empty();
  }));
  // The peer reads nothing, so most of these are still queued at Close.
  const EncodedCommand big = EncodeCommand(Msg(std::string(60000, 'z')));
  for (int i = 0; i < 10; ++i) conn->Write(big);
  conn->Close();
  conn->Close();
  conn->Write(Msg("after close"));
  conn->Wait();
  EXPECT_TRUE(Eventually([&] {
    clock_->RunDue();
    return ended.load();
  }));
  EXPECT_EQ(got, std::vector<GameCommandAny>{Msg("delivered")});
  EXPECT_EQ(conn->UnsentBytes(), 0u);
  EXPECT_TRUE(peer.SeesEnd());
}

// The slow-consumer bounds at their edges. The socket's io_context never runs, so nothing
// is written and everything written stays unsent.
TEST(ConnBounds, SlowConsumerClosedJustPastEitherBound) {
  const ConnSettings defaults;
  ASSERT_EQ(defaults.max_unsent_commands, 8192u);
  ASSERT_EQ(defaults.max_unsent_bytes, std::size_t{1} << 20);
  auto open = [](asio::io_context& idle) {
    asio::local::stream_protocol::socket a(idle), b(idle);
    asio::local::connect_pair(a, b);
    ConnSettings settings;
    settings.log = [](std::string_view) {};
    return NewServerConn(std::move(a), std::make_shared<clock::ManualClock>(), settings);
  };
  auto line = [](std::size_t bytes) {  // with its line feed
    return EncodedCommand{Command::Message,
                          std::make_shared<const std::string>(std::string(bytes - 1, 'x') + "\n")};
  };
  {
    asio::io_context idle;
    auto conn = open(idle);
    const EncodedCommand small = line(2);
    for (std::size_t i = 0; i < 8192; ++i) conn->Write(small);
    EXPECT_FALSE(conn->Terminated()) << "8192 commands unsent is within the bound";
    conn->Write(small);
    EXPECT_TRUE(conn->Terminated());
  }
  {
    asio::io_context idle;
    auto conn = open(idle);
    const EncodedCommand full = line(65536);  // the longest line: 65,535 bytes and its LF
    for (int i = 0; i < 16; ++i) conn->Write(full);
    EXPECT_EQ(conn->UnsentBytes(), std::size_t{1} << 20);
    EXPECT_FALSE(conn->Terminated()) << "1 MiB unsent is within the bound";
    conn->Write(line(1));
    EXPECT_TRUE(conn->Terminated());
  }
}

// A command whose line passes what peers accept is dropped and logged; the link goes on.
TEST_P(ConnTest, LineOverTheLimitIsDroppedAndTheLinkServes) {
  auto [conn, peer] = Open();
  conn->SetPlayer(7);
  conn->Write(EncodeCommand(Msg(std::string(65535, 'y'))));  // a line of more than 65,535
  conn->Write(Msg("next"));
  EXPECT_EQ(peer.ReadLine(), std::optional<std::string>(R"({"cmd":5,"Data":{"m":"next"}})"));
  EXPECT_FALSE(conn->Terminated());
  EXPECT_THAT(Log(), ElementsAre(StartsWith("dropping Message command of player 7: line of ")));
}

}  // namespace
}  // namespace quadrel::game
