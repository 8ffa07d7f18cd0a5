#include "pkg/net/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "pkg/clock/asio_clock.h"
#include "pkg/clock/asio_pool.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/net/conn_asio.h"

namespace quadrel::game {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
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

std::string LineOf(const GameCommandAny& c) { return *EncodeCommand(c).line; }

// Moves virtual time on once every write handed out so far has completed. The write
// deadline counts virtual time while a write completes in real time: a completion still on
// its way when time jumps would look like a write stalled for the whole jump.
void AdvanceSettled(clock::ManualClock& clock, const std::vector<std::shared_ptr<Conn>>& conns,
                    clock::Duration d) {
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
bool SendingStalled(int fd) {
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
    char tmpl[] = "/tmp/quadrel-conn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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

INSTANTIATE_TEST_SUITE_P(Sockets, ConnTest, ::testing::Values(Kind::kTcp, Kind::kUnix),
                         [](const auto& info) {
                           return info.param == Kind::kTcp ? "Tcp" : "Unix";
                         });

GameCommandAny Msg(std::string text, std::int32_t source = 0) {
  return GameCommandMessage{.SourcePlayer = source, .Message = std::move(text)};
}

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
  // Cut short and escaped: no control characters, raw or C1, reach the log.
  EXPECT_THAT(
      log[2],
      StartsWith("unknown serverconn command {\"cmd\":42,\\x09\"Data\":\"\\u009bx\\u009bx"));
  EXPECT_LT(log[2].size(), 400u);
  EXPECT_THAT(log[2], ::testing::EndsWith("..."));
  EXPECT_EQ(log[2].find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(log[2].find('\t'), std::string::npos);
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
      R"({"cmd":5,"Data":{"m":5}})",
      R"({"cmd":2,"Data":[]})",
      R"({"cmd":5})",
      "not json",
      "",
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

// Keep-alive pings go out every 7 s; a peer that only answers them stays connected.
TEST_P(ConnTest, PeerAnsweringPingsStaysConnected) {
  auto [conn, peer] = Open();
  Advance(6999ms);
  EXPECT_FALSE(peer.ReadLine(20ms).has_value());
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

// ---- Moving between io_contexts ------------------------------------------------------

// Connections on a pool of two single-threaded io_contexts; each starts on the first.
class ConnMoveTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    pool_.Start();
    char tmpl[] = "/tmp/quadrel-move-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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

INSTANTIATE_TEST_SUITE_P(Sockets, ConnMoveTest, ::testing::Values(Kind::kTcp, Kind::kUnix),
                         [](const auto& info) {
                           return info.param == Kind::kTcp ? "Tcp" : "Unix";
                         });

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
  asio::post(pool_.context(0), [c = conn] {
    for (int i = 0; i < 100000 && !c->Terminated(); ++i) c->Write(Msg(std::to_string(i)));
  });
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

// ---- Without a socket ----------------------------------------------------------------

TEST(LocalConn, PairBehavesLikeASocket) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto [a, b] = NewLocalConnPair(clock);
  a->SetPlayer(1);
  b->SetPlayer(2);
  a->Write(Msg("hello", 9));
  a->Write(GameCommandPing{.Message = "m1"});
  clock->RunDue();
  EXPECT_EQ(b->TryReceive(), std::optional<GameCommandAny>(Msg("hello", 2)));
  EXPECT_EQ(b->TryReceive(), std::nullopt);  // b answered the ping itself
  EXPECT_EQ(a->TryReceive(),
            std::optional<GameCommandAny>(GameCommandPong{.SourcePlayer = 1, .Message = "m1"}));
  a->Wait();
  b->Close();
  clock->RunDue();
  EXPECT_TRUE(a->Terminated());
  EXPECT_TRUE(a->InEnded());
  EXPECT_TRUE(b->InEnded());
}

TEST(LocalConn, ForwardSeesWritesInOrder) {
  auto clock = std::make_shared<clock::ManualClock>();
  std::vector<GameCommandAny> seen;
  auto c = NewLocalConn(clock, [&](GameCommandAny cmd) { seen.push_back(std::move(cmd)); });
  c->SetPlayer(4);
  c->Write(Msg("one"));
  c->Write(GameCommandStartGame{.Seed = (std::int64_t{1} << 60) + 1});
  bool done = false;
  c->WhenWritesDone([&] { done = true; });
  EXPECT_TRUE(seen.empty());  // forwarded on the clock, never inside Write
  clock->RunDue();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<GameCommandAny>{
                      Msg("one"), GameCommandStartGame{.Seed = (std::int64_t{1} << 60) + 1}}));
  c->Close();
  c->Write(Msg("dropped"));
  clock->RunDue();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(c->InEnded());
}

TEST(LocalConn, PlaceholderOnlyCarriesAPlayer) {
  auto c = NewPlaceholderConn();
  c->SetPlayer(3);
  c->Write(Msg("nowhere"));
  c->Wait();
  EXPECT_EQ(c->Player(), 3);
  EXPECT_FALSE(c->HasStream());
  EXPECT_FALSE(c->InEnded());
}

// A callback that calls back into its connection (which takes the connection's lock) must
// not deadlock, whether it runs at once or when the last outstanding write is done.
TEST(LocalConn, WhenWritesDoneCallbackMayCallIntoItsConnection) {
  auto c = NewPlaceholderConn();
  auto ran = std::make_shared<std::promise<std::size_t>>();
  auto result = ran->get_future();
  std::thread([c, ran] {
    c->WhenWritesDone([c] { c->UnsentBytes(); });  // nothing outstanding: runs at once
    c->Add(1);
    c->WhenWritesDone([c, ran] { ran->set_value(c->UnsentBytes()); });
    c->Done();
  }).detach();  // detached: a deadlock fails the test instead of hanging it
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "deadlocked under the lock";
  EXPECT_EQ(result.get(), 0u);
}

// ---- Dialling ------------------------------------------------------------------------

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quadrel-dial-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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

// The blocking form over TCP with the production clock, and a ping round trip.
TEST_F(ConnectTest, ConnectsOverTcp) {
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
  auto work = asio::make_work_guard(io_);
  std::thread runner([this] { io_.run(); });
  auto real = clock::NewAsioClock(io_);
  auto conn = Connect(io_, real, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  Peer peer(GenericSocket(acceptor.accept()));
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
