#include "pkg/net/listener.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"

namespace quadrel::game {
namespace {

using ::testing::HasSubstr;
using testing::IoPool;
using testing::LineClient;
using testing::PeerSocketInProcess;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitUntil;

using namespace std::chrono_literals;

// What a started listener reported.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Conn>> accepted;
  bool ended = false;
  std::vector<std::string> logs;

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  void Start(Listener& l) {
    l.Start(
        [this](std::shared_ptr<Conn> c) {
          std::lock_guard lock(mu);
          accepted.push_back(std::move(c));
          cv.notify_all();
        },
        [this] {
          std::lock_guard lock(mu);
          ended = true;
          cv.notify_all();
        });
  }
  ListenerOptions Options() {
    ListenerOptions o;
    o.log = [this](std::string line) {
      std::lock_guard lock(mu);
      logs.push_back(std::move(line));
      cv.notify_all();
    };
    return o;
  }
  ~Events() {
    for (auto& c : accepted) c->Close();
  }
};

TEST(ListenerTest, TcpAcceptsUntilClosedThenEnds) {
  IoPool pool;
  Events ev;
  auto l = Listener::Open(pool.io(), pool.clock(), "127.0.0.1:0", ev.Options());
  ASSERT_TRUE(l.has_value()) << l.error().What();
  auto address = (*l)->Address();
  EXPECT_EQ(address.network, "tcp");
  EXPECT_THAT(address.address, StartsWith("127.0.0.1:"));
  EXPECT_NE(address.address, "127.0.0.1:0");
  ev.Start(**l);

  LineClient first(address.address), second(address.address);
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.size() == 2; }));
  EXPECT_FALSE(ev.ended);
  (*l)->Close();
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.ended; }));
  EXPECT_THROW(LineClient late(address.address), std::runtime_error);
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// Small lines go out without waiting for the peer's delayed acknowledgement, and a peer
// behind a cut network is probed until the kernel gives up on it.
TEST(ListenerTest, AcceptedTcpSocketsSendAtOnceAndProbeASilentPeer) {
  IoPool pool;
  Events ev;
  ListenerOptions options = ev.Options();
  options.keep_alive = {
      .idle = std::chrono::seconds(41), .interval = std::chrono::seconds(7), .count = 5};
  auto l = Listener::Open(pool.io(), pool.clock(), "127.0.0.1:0", options);
  ASSERT_TRUE(l.has_value()) << l.error().What();
  ev.Start(**l);
  LineClient client((*l)->Address().address);
  ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.size() == 1; }));
  const int server_side = PeerSocketInProcess(client.fd());
  ASSERT_GE(server_side, 0);
  struct Case {
    const char* name;
    int level, option, want;
  };
  const Case cases[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 41},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 7},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntOption(server_side, c.level, c.option), c.want) << c.name;
  }
  (*l)->Close();
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.ended; }));
}

// Connections from one source past the cap are closed as soon as they are accepted; each one
// that ends frees its place.
TEST(ListenerTest, CapsOpenConnectionsPerSource) {
  IoPool pool;
  Events ev;
  ListenerOptions options = ev.Options();
  options.max_per_source = 2;
  options.count_loopback = true;
  auto l = Listener::Open(pool.io(), pool.clock(), "127.0.0.1:0", options);
  ASSERT_TRUE(l.has_value()) << l.error().What();
  ev.Start(**l);
  const std::string address = (*l)->Address().address;
  auto first = std::make_unique<LineClient>(address);
  LineClient second(address);
  ASSERT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.size() == 2; }));

  for (int refused = 1; refused <= 2; ++refused) {
    LineClient third(address);
    EXPECT_TRUE(third.Closed(5000ms)) << refused;
  }
  {
    std::lock_guard lock(ev.mu);
    EXPECT_EQ(ev.accepted.size(), 2u);
    // One line for a run of refusals.
    ASSERT_EQ(ev.logs.size(), 1u);
    EXPECT_THAT(ev.logs[0], StartsWith("refused connection from 127.0.0.1:"));
    EXPECT_THAT(ev.logs[0], HasSubstr(": 2 connections from 127.0.0.1 already open"));
  }

  // A peer that goes away frees its place once the server has read its end.
  first.reset();
  const auto closed = [&ev] {
    std::lock_guard lock(ev.mu);
    return std::count_if(ev.accepted.begin(), ev.accepted.end(),
                         [](const auto& c) { return c->Terminated(); });
  };
  EXPECT_TRUE(WaitUntil([&] { return closed() == 1; }));
  LineClient fourth(address);
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.size() == 3; }));
  // So does a connection the server closes.
  {
    std::lock_guard lock(ev.mu);
    for (const auto& c : ev.accepted) {
      if (!c->Terminated()) {
        c->Close();
        break;
      }
    }
  }
  LineClient fifth(address);
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.size() == 4; }));
  (*l)->Close();
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.ended; }));
}

// Loopback peers are this machine (the SSH front end's players among them): not counted.
TEST(ListenerTest, LoopbackPeersAreNotCappedUnlessAsked) {
  IoPool pool;
  Events ev;
  ListenerOptions options = ev.Options();
  options.max_per_source = 1;
  auto l = Listener::Open(pool.io(), pool.clock(), "127.0.0.1:0", options);
  ASSERT_TRUE(l.has_value()) << l.error().What();
  ev.Start(**l);
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<LineClient>((*l)->Address().address));
  }
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.size() == 4; }));
  (*l)->Close();
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.ended; }));
}

TEST(ListenerTest, UnixSocketFileLivesAsLongAsTheListener) {
  IoPool pool;
  TempDir dir;
  Events ev;
  const std::string path = dir.Path("quadrel.sock");
  auto l = Listener::Open(pool.io(), pool.clock(), path, ev.Options());
  ASSERT_TRUE(l.has_value()) << l.error().What();
  EXPECT_EQ((*l)->Address(), (NetworkAddress{"unix", path}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ev.Start(**l);
  LineClient client(path);
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.size() == 1; }));
  (*l)->Close();
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.ended; }));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ListenerTest, OpenErrors) {
  IoPool pool;
  TempDir dir;
  const std::string taken_path = dir.Path("taken");
  std::ofstream(taken_path) << "not a socket";
  auto tcp = Listener::Open(pool.io(), pool.clock(), "127.0.0.1:0", {});
  ASSERT_TRUE(tcp.has_value());
  struct Case {
    std::string address;
    std::string want_prefix;
  };
  const Case cases[] = {
      {taken_path, "failed to listen on " + taken_path + ": "},
      {(*tcp)->Address().address, "failed to listen on " + (*tcp)->Address().address + ": "},
      {dir.Path("no/such/dir/q.sock"), "failed to listen on " + dir.Path("no/such/dir/q.sock")},
      {"127.0.0.1:99999",
       "failed to listen on 127.0.0.1:99999: port 99999 is above 65535, the highest port"},
      {"::1:1984", "failed to listen on ::1:1984: IPv6 address without brackets: use [::1]:1984"},
      {"127.0.0.1:x", "failed to listen on 127.0.0.1:x: port \"x\" is not a number"},
  };
  for (const auto& c : cases) {
    auto got = Listener::Open(pool.io(), pool.clock(), c.address, {});
    ASSERT_FALSE(got.has_value()) << c.address;
    EXPECT_THAT(got.error().What(), StartsWith(c.want_prefix));
  }
  // A failed open leaves somebody else's file alone.
  std::ifstream in(taken_path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a socket");
}

// The SSH front end's own socket: the listener's address rule, and no default port.
TEST(OpenTcpListeningSocketTest, BindsOrRefusesWithTheReason) {
  auto bound = OpenTcpListeningSocket("127.0.0.1:0");
  ASSERT_TRUE(bound.has_value()) << bound.error().What();
  EXPECT_THAT(bound->address, StartsWith("127.0.0.1:"));
  EXPECT_NE(bound->address, "127.0.0.1:0");
  EXPECT_NE(::fcntl(bound->fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(bound->fd);
  struct Case {
    std::string address, message;
  };
  const Case cases[] = {
      {"::1:2222", "failed to listen on ::1:2222: IPv6 address without brackets: use [::1]:2222"},
      {"localhost",
       "failed to listen on localhost: missing port: write it after a colon, as in "
       "localhost:1984"},
  };
  for (const auto& c : cases) {
    auto got = OpenTcpListeningSocket(c.address);
    ASSERT_FALSE(got.has_value()) << c.address;
    EXPECT_EQ(got.error().What(), c.message);
  }
}

// A clock that notes the waits of the one-shot timers set on it (its strands are itself) and
// runs everything on a ManualClock.
class NotingClock : public clock::Clock, public std::enable_shared_from_this<NotingClock> {
 public:
  clock::TimePoint Now() const override { return inner_->Now(); }
  clock::WallTime WallNow() const override { return inner_->WallNow(); }
  clock::TimerId Post(clock::Task fn) override { return inner_->Post(std::move(fn)); }
  clock::TimerId RunAfter(clock::Duration d, clock::Task fn) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    return inner_->RunAfter(d, std::move(fn));
  }
  clock::TimerId RunEvery(clock::Duration period, clock::Task fn) override {
    return inner_->RunEvery(period, std::move(fn));
  }
  void Cancel(clock::TimerId id) override { inner_->Cancel(id); }
  std::shared_ptr<clock::Clock> MakeStrand() override { return shared_from_this(); }

  std::vector<clock::Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void Advance(clock::Duration d) { inner_->Advance(d); }

 private:
  std::shared_ptr<clock::ManualClock> inner_ = std::make_shared<clock::ManualClock>();
  std::mutex mu_;
  std::vector<clock::Duration> waits_;
};

// Out of descriptors, accepting fails until one is free again: the listener waits out its
// back-off on the clock between tries (in virtual time: no try comes before it), and takes
// the waiting connection once it can.
TEST(ListenerTest, FailingAcceptBacksOffAndRecovers) {
  IoPool pool;
  auto clk = std::make_shared<NotingClock>();
  Events ev;
  ListenerOptions options = ev.Options();
  const clock::Duration backoff = options.accept_backoff;
  auto l = Listener::Open(pool.io(), clk, "127.0.0.1:0", options);
  ASSERT_TRUE(l.has_value());
  const auto address = (*l)->Address().address;
  const auto port = std::stoi(address.substr(address.rfind(':') + 1));
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  ev.Start(**l);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int rc = ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The failure is logged once its pause is set; each try after a pause fails and sets the
  // next one, and no try comes before a pause is over.
  const bool failed = ev.WaitFor([](Events& e) { return !e.logs.empty(); });
  const auto first = clk->Waits();
  clk->Advance(backoff - clock::Duration(1));
  const auto before_due = clk->Waits();
  clk->Advance(clock::Duration(1));
  const bool tried_again = WaitUntil([&] { return clk->Waits().size() == 2; });
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(failed);
  {
    std::lock_guard lock(ev.mu);
    EXPECT_THAT(ev.logs[0], HasSubstr("failed to accept on 127.0.0.1:"));
    EXPECT_EQ(ev.logs.size(), 1u) << "a run of failures is logged once";
  }
  EXPECT_EQ(first, std::vector<clock::Duration>{backoff});
  EXPECT_EQ(before_due, first) << "tried again before the pause was over";
  ASSERT_TRUE(tried_again);
  EXPECT_EQ(clk->Waits(), (std::vector<clock::Duration>{backoff, backoff}));
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.empty(); }, 0ms));
  clk->Advance(backoff);
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.accepted.size() == 1; }));
  (*l)->Close();
  // The end is told on an io thread: wait for it before the events record goes away.
  EXPECT_TRUE(ev.WaitFor([](Events& e) { return e.ended; }));
  ::close(client);
  // The accepted connection runs on the virtual clock: its last callbacks run here, before
  // the clock goes (they hold the connection, which holds the clock).
  std::vector<std::shared_ptr<Conn>> accepted;
  {
    std::lock_guard lock(ev.mu);
    accepted.swap(ev.accepted);
  }
  for (auto& c : accepted) c->Close();
  clk->Advance(clock::Duration::zero());
  pool.Stop();
  accepted.clear();
  clk->Advance(clock::Duration::zero());
}

}  // namespace
}  // namespace quadrel::game
