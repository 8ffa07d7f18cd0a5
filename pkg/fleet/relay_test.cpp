#include "pkg/fleet/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/clock/asio_clock.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/net/net_testing.h"

namespace quadrel::fleet {
namespace {

namespace asio = boost::asio;
using game::testing::VirtualPump;
using game::testing::WaitUntil;
using namespace std::chrono_literals;

// One end for the relay, one (a plain descriptor) for the test.
struct Ends {
  Relay::Socket relay;
  int test;
};
Ends Pair(asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  return {Relay::Socket(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]), fds[1]};
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until `want` bytes came, the end of the stream, or the deadline.
std::string Receive(int fd, std::size_t want, std::chrono::milliseconds deadline = 20s) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// True once the stream ends (reads 0 or fails) within the deadline; data before it is
// skipped.
bool Ends_(int fd, std::chrono::milliseconds deadline = 20s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// An io_context run by one thread marked as such (as the server runs its contexts: the relay
// works on the context's own executor, its readiness known from the last read) or by two
// (the relay works on a strand).
class RelayPool {
 public:
  explicit RelayPool(int threads) : work_(asio::make_work_guard(io_)) {
    if (threads == 1) clock::MarkOneThread(io_);
    clock_ = clock::NewAsioClock(io_);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RelayPool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  std::shared_ptr<clock::Clock> clock() { return clock_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<clock::Clock> clock_;
  std::vector<std::thread> threads_;
};

// Each relay test runs on one thread and on two.
class Relay1or2 : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Threads, Relay1or2, ::testing::Values(1, 2));

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(RelayBook, CountsAgainstItsCeiling) {
  RelayBook book(2);
  EXPECT_TRUE(book.Admit());
  EXPECT_TRUE(book.Admit());
  EXPECT_FALSE(book.Admit());
  EXPECT_EQ(book.Active(), 2);
  book.Release();
  EXPECT_TRUE(book.Admit());
  RelayBook unbounded(0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unbounded.Admit());
}

TEST_P(Relay1or2, PassesEveryByteUnchangedBothWays) {
  RelayPool pool(GetParam());
  auto player = Pair(pool.io());
  auto game = Pair(pool.io());
  std::atomic<int> ended{0};
  auto relay = Relay::Start(std::move(player.relay), std::move(game.relay), "{\"cmd\":7}\n",
                            pool.clock(), {}, [&] { ++ended; });
  const std::string up = Noise(3 << 20, 1), down = Noise(3 << 20, 2);
  std::thread player_writer([&] { SendAll(player.test, up); });
  std::thread game_writer([&] { SendAll(game.test, down); });
  std::string at_game, at_player;
  std::thread game_reader([&] { at_game = Receive(game.test, up.size() + 10); });
  at_player = Receive(player.test, down.size());
  game_reader.join();
  player_writer.join();
  game_writer.join();
  EXPECT_TRUE(at_game == "{\"cmd\":7}\n" + up);
  EXPECT_TRUE(at_player == down);
  // Counted once each write has completed, which may be after its bytes arrived.
  EXPECT_TRUE(WaitUntil([&] { return relay->ToGame() == up.size() + 10; }));
  EXPECT_TRUE(WaitUntil([&] { return relay->ToPlayer() == down.size(); }));
  EXPECT_EQ(ended, 0);

  // The game's instance closes: the player sees its stream end, and once it has closed
  // too the relay is over.
  ::close(game.test);
  EXPECT_TRUE(Ends_(player.test));
  ::close(player.test);
  EXPECT_TRUE(WaitUntil([&] { return ended == 1; }));
  EXPECT_TRUE(relay->Closed());
}

TEST_P(Relay1or2, AnEndOfStreamIsPassedOnAndTheOtherSideMayStillAnswer) {
  RelayPool pool(GetParam());
  auto player = Pair(pool.io());
  auto game = Pair(pool.io());
  std::atomic<int> ended{0};
  auto relay = Relay::Start(std::move(player.relay), std::move(game.relay), "", pool.clock(), {},
                            [&] { ++ended; });
  SendAll(player.test, "{\"cmd\":1}\n");
  ::shutdown(player.test, SHUT_WR);  // a client's Disconnect, then its end of stream
  EXPECT_EQ(Receive(game.test, 100), "{\"cmd\":1}\n");  // all of it, then the end
  SendAll(game.test, "last words\n");
  EXPECT_EQ(Receive(player.test, 11), "last words\n");
  EXPECT_EQ(ended, 0);
  ::close(game.test);
  EXPECT_TRUE(Ends_(player.test));
  EXPECT_TRUE(WaitUntil([&] { return ended == 1; }));
  ::close(player.test);
}

TEST_P(Relay1or2, CloseEndsBothSides) {
  RelayPool pool(GetParam());
  auto player = Pair(pool.io());
  auto game = Pair(pool.io());
  std::atomic<int> ended{0};
  auto relay = Relay::Start(std::move(player.relay), std::move(game.relay), "x", pool.clock(), {},
                            [&] { ++ended; });
  relay->Close();
  relay->Close();
  EXPECT_TRUE(Ends_(player.test));
  EXPECT_TRUE(Ends_(game.test));
  EXPECT_TRUE(WaitUntil([&] { return ended == 1; }));
  ::close(player.test);
  ::close(game.test);
}

// Time-outs in virtual time: the relay's checks run on a ManualClock that the test moves.
struct VirtualRelay {
  RelayPool pool;
  std::shared_ptr<clock::ManualClock> manual = std::make_shared<clock::ManualClock>();
  VirtualPump pump{manual};
  Ends player = Pair(pool.io());
  Ends game = Pair(pool.io());
  std::atomic<int> ended{0};
  std::shared_ptr<Relay> relay;

  VirtualRelay(int threads, RelaySettings settings) : pool(threads) {
    relay = Relay::Start(std::move(player.relay), std::move(game.relay), "", manual, settings,
                         [this] { ++ended; });
    // The checker is armed on the relay's strand: wait for it before moving time.
    EXPECT_TRUE(WaitUntil([&] { return manual->Pending() > 0; }));
  }
  ~VirtualRelay() {
    relay->Close();
    ::close(player.test);
    ::close(game.test);
  }
};

TEST_P(Relay1or2, ASideSilentForTheIdleTimeoutClosesBoth) {
  VirtualRelay v(GetParam(), RelaySettings{.idle_timeout = 30s, .check = 1s});
  v.pump.Jump(29s);
  // The player still talks; the game has been silent since the start.
  SendAll(v.player.test, "ping\n");
  EXPECT_EQ(Receive(v.game.test, 5), "ping\n");
  EXPECT_FALSE(v.relay->Closed());
  v.pump.Jump(1s);
  EXPECT_TRUE(WaitUntil([&] { return v.relay->Closed(); }));
  EXPECT_TRUE(Ends_(v.player.test));
  EXPECT_TRUE(WaitUntil([&] { return v.ended == 1; }));
}

TEST_P(Relay1or2, AWriteThatDoesNotFinishClosesBoth) {
  VirtualRelay v(
      GetParam(),
      RelaySettings{.buffer = 4096, .idle_timeout = 300s, .write_timeout = 30s, .check = 1s});
  // The game's side never reads: once the kernel's buffers are full the relay's write
  // stalls and it stops reading the player, whose own sends then stop going out.
  ::fcntl(v.player.test, F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  std::size_t sent = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ssize_t n = ::send(v.player.test, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        return n < 0 && errno == EAGAIN && v.relay->ToGame() > 0;
      },
      30s));
  const auto moved = v.relay->ToGame();
  EXPECT_LT(moved, sent);  // what it holds is bounded by its buffer, the rest waits
  v.pump.Jump(29s);
  EXPECT_FALSE(v.relay->Closed());
  v.pump.Jump(1s);
  EXPECT_TRUE(WaitUntil([&] { return v.relay->Closed(); }));
  EXPECT_TRUE(WaitUntil([&] { return v.ended == 1; }));
}

TEST_P(Relay1or2, LingerEndsARelayWhoseOtherSideNeverCloses) {
  VirtualRelay v(GetParam(), RelaySettings{.idle_timeout = 300s, .linger = 5s, .check = 1s});
  ::shutdown(v.player.test, SHUT_WR);
  EXPECT_TRUE(Ends_(v.game.test));  // passed on
  ASSERT_TRUE(WaitUntil([&] { return v.relay->ToGame() == 0 && !v.relay->Closed(); }));
  v.pump.Jump(4s);
  EXPECT_FALSE(v.relay->Closed());
  v.pump.Jump(1s);
  EXPECT_TRUE(WaitUntil([&] { return v.relay->Closed(); }));
}

}  // namespace
}  // namespace quadrel::fleet
