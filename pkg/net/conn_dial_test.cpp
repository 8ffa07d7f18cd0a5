#include "pkg/net/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/conn_testing.h"
#include "pkg/net/net_testing.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using namespace quadrel::game::testing;

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(SocketTempRoot(), "quadrel-dial-");
    ASSERT_TRUE(made.has_value()) << made.error().What();
    dir_ = made->string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the io work the test thread drives (no io threads here), then due callbacks.
  void Settle() {
    io_.restart();
    io_.poll();
    clock_->RunDue();
  }

  asio::io_context io_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::string dir_;
};

TEST_F(ConnectTest, RetriesUntilTheListenerAppears) {
  const std::string path = dir_ + "/later.sock";
  std::optional<ConnectResult> result;
  AsyncConnect(io_, clock_, path, [&](ConnectResult r) { result = std::move(r); });
  Settle();
  std::optional<asio::local::stream_protocol::acceptor> listener;
  // Attempts at 0, 250, ..., 1750 ms fail; the listener is there for the ninth at 2 s.
  for (int pause = 1; pause <= 8; ++pause) {
    EXPECT_FALSE(result.has_value()) << pause;
    clock_->Advance(250ms);
    if (pause == 8) listener.emplace(io_, path);
    Settle();
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message;
  (**result)->Close();
  Settle();
}

TEST_F(ConnectTest, GivesUpAfterTwentySevenAttempts) {
  const std::string path = dir_ + "/never.sock";
  std::optional<ConnectResult> result;
  AsyncConnect(io_, clock_, path, [&](ConnectResult r) { result = std::move(r); });
  Settle();
  for (int pause = 1; pause <= 26; ++pause) {
    EXPECT_FALSE(result.has_value()) << pause;
    clock_->Advance(250ms);
    Settle();
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message,
            "failed to connect to " + path + ": No such file or directory");
}

// The blocking form over TCP with the production clock, and a ping round trip. The dialled
// socket sends small lines at once instead of waiting for the peer's delayed acknowledgement.
TEST_F(ConnectTest, ConnectsOverTcp) {
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  auto work = asio::make_work_guard(io_);
  std::thread runner([this] { io_.run(); });
  auto real = clock::NewAsioClock(io_);
  auto conn = Connect(io_, real, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto accepted = acceptor.accept();
  const int dialled = PeerSocketInProcess(accepted.native_handle());
  ASSERT_GE(dialled, 0);
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(::getsockopt(dialled, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_EQ(no_delay, 1);
  Peer peer(GenericSocket(std::move(accepted)));
  peer.Send(LineOf(GameCommandPing{.Message = "tcp"}));
  EXPECT_EQ(peer.ReadLine(), std::optional<std::string>(R"({"cmd":3,"Data":{"m":"tcp"}})"));
  (*conn)->Close();
  EXPECT_TRUE(peer.SeesEnd());
  work.reset();
  io_.stop();
  runner.join();
}

}  // namespace
}  // namespace quadrel::game
