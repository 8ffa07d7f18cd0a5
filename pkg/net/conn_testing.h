#pragma once
// Helpers of the connection's tests: a raw peer on the far end of a socket, waiting for
// state changed on io threads, and the fixtures of connections over real sockets (one
// io_context run by two threads, or a pool of single-threaded ones to move between).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "pkg/base/temp_dir.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/clock/asio_pool.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/net/conn.h"
#include "pkg/net/conn_asio.h"

namespace quadrel::game::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using GenericSocket = asio::generic::stream_protocol::socket;

// Waits (in real time) for work done on the io threads; fails the test after 5 s.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::string LineOf(const GameCommandAny& c) { return *EncodeCommand(c).line; }

// Moves virtual time on once every write handed out so far has completed. The write
// deadline counts virtual time while a write completes in real time: a completion still on
// its way when time jumps would look like a write stalled for the whole jump.
inline void AdvanceSettled(clock::ManualClock& clock,
                           const std::vector<std::shared_ptr<Conn>>& conns, clock::Duration d) {
  for (const auto& c : conns) {
    EXPECT_TRUE(Eventually([&] { return c->Terminated() || c->UnsentBytes() == 0; }))
        << "writes still unsent before moving virtual time";
  }
  clock.Advance(d);
}

// True when the socket takes no more bytes and nothing but the peer's reading can change
// that: it is not writable and, over TCP, nothing sent awaits an acknowledgement (so the
// peer's receive window is shut; no acknowledgement will free room). A Unix socket is
// drained only by its peer.
inline bool SendingStalled(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) return info.tcpi_unacked == 0;
  return true;
}

// The raw far end of a socket, driven synchronously by the test.
class Peer {
 public:
  explicit Peer(GenericSocket s) : s_(std::move(s)) {}

  // Errors are ignored: the connection may close before it has read everything.
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes), ec);
  }
  void ShutdownWrite() { s_.shutdown(asio::socket_base::shutdown_send); }

  // The next line without its line feed; nullopt at end of stream or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms || !Readable(left)) return std::nullopt;
      char chunk[65536];
      boost::system::error_code ec;
      std::size_t n = s_.read_some(asio::buffer(chunk), ec);
      if (ec) return std::nullopt;
      buf_.append(chunk, n);
    }
  }

  // True once the connection's side has closed: reads end without data.
  bool SeesEnd() {
    for (;;) {
      if (!Readable(5000ms)) return false;
      char chunk[65536];
      boost::system::error_code ec;
      s_.read_some(asio::buffer(chunk), ec);
      if (ec) return true;
    }
  }

 private:
  bool Readable(std::chrono::milliseconds timeout) {
    pollfd p{s_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  GenericSocket s_;
  std::string buf_;
};

enum class Kind { kTcp, kUnix };

class ConnTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto made = MakeTempDir(SocketTempRoot(), "quadrel-conn-");
    ASSERT_TRUE(made.has_value()) << made.error().What();
    dir_ = made->string();
  }

  void TearDown() override {
    for (auto& c : conns_) c->Close();
    clock_->RunDue();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    conns_.clear();
    clock_->RunDue();
    std::filesystem::remove_all(dir_);
  }

  // A connection on one end of a fresh socket pair, and the raw peer on the other.
  std::pair<std::shared_ptr<Conn>, Peer> Open(ConnSettings settings = {}) {
    if (!settings.log) {
      settings.log = [this](std::string_view line) {
        std::lock_guard lock(log_mu_);
        log_.emplace_back(line);
      };
    }
    std::shared_ptr<Conn> conn;
    if (GetParam() == Kind::kTcp) {
      asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
      asio::ip::tcp::socket far(io_);
      far.connect(acceptor.local_endpoint());
      auto near = acceptor.accept();
      fd_ = near.native_handle();
      conn = NewServerConn(std::move(near), clock_, std::move(settings));
      conns_.push_back(conn);
      return {conn, Peer(GenericSocket(std::move(far)))};
    }
    const std::string path = dir_ + "/s" + std::to_string(conns_.size()) + ".sock";
    asio::local::stream_protocol::acceptor acceptor(io_, path);
    asio::local::stream_protocol::socket far(io_);
    far.connect(path);
    auto near = acceptor.accept();
    fd_ = near.native_handle();
    conn = NewServerConn(std::move(near), clock_, std::move(settings));
    conns_.push_back(conn);
    return {conn, Peer(GenericSocket(std::move(far)))};
  }

  std::optional<GameCommandAny> Next(Conn& c) {
    std::optional<GameCommandAny> got;
    Eventually([&] { return (got = c.TryReceive()).has_value() || c.InEnded(); });
    return got;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  void Advance(clock::Duration d) { AdvanceSettled(*clock_, conns_, d); }

  asio::io_context io_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int fd_ = -1;  // the connection's own end of the socket Open made last
  std::string dir_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

inline GameCommandAny Msg(std::string text, std::int32_t source = 0) {
  return GameCommandMessage{.SourcePlayer = source, .Message = std::move(text)};
}

// Connections on a pool of two single-threaded io_contexts; each starts on the first.
class ConnMoveTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    pool_.Start();
    auto made = MakeTempDir(SocketTempRoot(), "quadrel-move-");
    ASSERT_TRUE(made.has_value()) << made.error().What();
    dir_ = made->string();
  }
  void TearDown() override {
    release_.set_value();
    for (auto& c : conns_) c->Close();
    clock_->RunDue();
    pool_.Stop();
    conns_.clear();
    std::filesystem::remove_all(dir_);
  }

  // A connection on context 0 with clock, and the raw peer.
  std::pair<std::shared_ptr<Conn>, Peer> Open(std::shared_ptr<clock::Clock> clock,
                                              ConnSettings settings = {}) {
    asio::io_context& io = pool_.context(0);
    std::shared_ptr<Conn> conn;
    std::optional<GenericSocket> far;
    if (GetParam() == Kind::kTcp) {
      asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
      asio::ip::tcp::socket s(io);
      s.connect(acceptor.local_endpoint());
      auto near = acceptor.accept();
      fd_ = near.native_handle();
      conn = NewServerConn(std::move(near), std::move(clock), std::move(settings));
      far.emplace(std::move(s));
    } else {
      const std::string path = dir_ + "/s" + std::to_string(conns_.size()) + ".sock";
      asio::local::stream_protocol::acceptor acceptor(io, path);
      asio::local::stream_protocol::socket s(io);
      s.connect(path);
      auto near = acceptor.accept();
      fd_ = near.native_handle();
      conn = NewServerConn(std::move(near), std::move(clock), std::move(settings));
      far.emplace(std::move(s));
    }
    conns_.push_back(conn);
    return {conn, Peer(std::move(*far))};
  }

  // A strand on context i of the pool.
  std::shared_ptr<clock::Clock> StrandOn(int i) {
    return clock::NewAsioClock(pool_.context(i))->MakeStrand();
  }
  std::thread::id ThreadOf(int i) {
    std::promise<std::thread::id> id;
    asio::post(pool_.context(i), [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }
  void Advance(clock::Duration d) { AdvanceSettled(*clock_, conns_, d); }
  // Keeps context i's thread busy until the end of the test: whatever still needs it stalls.
  void Block(int i) {
    asio::post(pool_.context(i), [done = release_.get_future().share()] { done.wait(); });
  }

  clock::AsioPool pool_{2};
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::promise<void> release_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int fd_ = -1;  // the connection's own end of the socket Open made last
  std::string dir_;
};

// Names the cases of the fixtures' parameter.
inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kTcp ? "Tcp" : "Unix";
}

}  // namespace quadrel::game::testing
