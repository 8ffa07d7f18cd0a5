/*
 * Checks URL parsing from a table, then drives RedisConn against two kinds of server. A real
 * redis-server, started per test, shows normal replies, database selection and what happens when
 * the server dies. FakeRedis plays a broken server: it waits for the first bytes of a command and
 * answers with fixed raw protocol text. Its test runs under small limits, so that each kind of bad
 * reply meets its own bound quickly. In both cases the connection is declared after its server and
 * so is closed before it.
 */
#include "pkg/fleet/redis.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/fleet/redis_testing.h"

namespace quadrel::fleet {
namespace {

using ::testing::HasSubstr;

TEST(ParseRedisUrl, Forms) {
  struct Case {
    std::string url;
    std::optional<RedisAddress> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"redis://cache:6380/2", RedisAddress{.host = "cache", .port = 6380, .db = 2}},
      {"redis://cache", RedisAddress{.host = "cache", .port = 6379}},
      {"redis://cache/", RedisAddress{.host = "cache", .port = 6379}},
      {"redis://[::1]:7000/1", RedisAddress{.host = "::1", .port = 7000, .db = 1}},
      {"redis://[::1]", RedisAddress{.host = "::1", .port = 6379}},
      {"unix:///run/redis.sock", RedisAddress{.path = "/run/redis.sock"}},
      {"unix:///run/redis.sock?db=3", RedisAddress{.path = "/run/redis.sock", .db = 3}},
      {"redis://:6379", std::nullopt},
      {"redis://cache:0", std::nullopt},
      {"redis://cache:65536", std::nullopt},
      {"redis://cache:12ab", std::nullopt},
      {"redis://cache/x", std::nullopt},
      {"redis://cache/-1", std::nullopt},
      {"redis://user:pw@cache", std::nullopt},
      {"redis://[::1", std::nullopt},
      {"http://cache", std::nullopt},
      {"unix://relative.sock", std::nullopt},
      {"unix:///s?database=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRedisUrl(c.url);
    if (c.want) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().What();
      EXPECT_EQ(*got, *c.want) << c.url;
    } else {
      EXPECT_FALSE(got.has_value()) << c.url;
    }
  }
}

TEST(RedisConn, TalksToARealServer) {
  testing::RedisServer redis;
  auto conn = RedisConn::Connect(redis.Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
  // The length is given because a string built from the literal alone would stop at the zero byte
  // and hold just "a". The CR LF inside would cut the value short if it were not sent with its
  // length.
  std::string binary("a\0b\r\nc", 6);
  // INCR comes last and must fail: k holds the binary value, which is not an integer. The PING
  // after it then shows that an error reply leaves the connection usable.
  auto replies = (*conn)->Pipeline({{"SET", "k", binary},
                                    {"GET", "k"},
                                    {"GET", "missing"},
                                    {"RPUSH", "l", "x", "y"},
                                    {"LRANGE", "l", "0", "-1"},
                                    {"INCR", "k"}});
  ASSERT_TRUE(replies.has_value()) << replies.error().What();
  // Asserted, not just expected, because the lines below index into the replies.
  ASSERT_EQ(replies->size(), 6u);
  EXPECT_EQ((*replies)[0].type, RedisReply::Type::Status);
  EXPECT_EQ((*replies)[1].str, binary);
  EXPECT_EQ((*replies)[2].type, RedisReply::Type::Nil);
  EXPECT_EQ((*replies)[3].integer, 2);
  ASSERT_EQ((*replies)[4].elements.size(), 2u);
  EXPECT_EQ((*replies)[4].elements[1].str, "y");
  // The server's refusal is a reply, and the connection goes on.
  EXPECT_TRUE((*replies)[5].IsError());
  auto again = (*conn)->Command({"PING"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->str, "PONG");
}

TEST(RedisConn, SelectsTheDatabaseOfTheAddress) {
  testing::RedisServer redis;
  auto address = redis.Address();
  address.db = 3;
  auto conn = RedisConn::Connect(address);
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
  ASSERT_TRUE((*conn)->Command({"SET", "where", "three"}).has_value());
  // Client() connects with database 0, so it sees the key only if the SET above landed there.
  auto other = redis.Client();
  auto r = other->Command({"GET", "where"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, RedisReply::Type::Nil);  // not in database 0
  // Valid indexes are 0 to 15, so selecting 99 is refused, and Connect must report that instead of
  // handing back a connection on another database.
  address.db = 99;                            // the server has 16
  EXPECT_FALSE(RedisConn::Connect(address).has_value());
}

TEST(RedisConn, FailsWhenNothingListens) {
  testing::RedisServer redis;
  auto address = redis.Address();
  // Stop also removes the socket file, so the address names a path that no longer exists.
  redis.Stop();
  auto conn = RedisConn::Connect(address);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().What(), HasSubstr("failed to connect"));
}

TEST(RedisConn, ServerGoneMidSessionIsAFailure) {
  testing::RedisServer redis;
  auto conn = redis.Client();
  ASSERT_TRUE(conn->Command({"PING"}).has_value());
  redis.Stop();
  // The write may hit a closed socket. RedisServer's constructor ignores SIGPIPE, so that comes
  // back as an error and does not end the test process.
  EXPECT_FALSE(conn->Command({"PING"}).has_value());
  EXPECT_FALSE(conn->Command({"PING"}).has_value());  // and stays failed
}

// A hostile "Redis": reads a command, then answers with the given bytes, repeated until the
// client goes away when `endless`.
class FakeRedis {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if Serve has not reached accept yet.
  FakeRedis(std::string answer, bool endless) : answer_(std::move(answer)), endless_(endless) {
    auto made = MakeTempDir(SocketTempRoot(), "quadrel-fake-");
    if (!made) throw std::runtime_error(made.error().What());
    dir_ = made->string();
    path_ = dir_ + "/s";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the struct was zeroed, so the path stays
    // terminated.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 4) != 0) {
      throw std::runtime_error("fake redis: bind failed");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a Serve still waiting in accept, and done_ ends an endless answer. Serve
  // may also be waiting for its client to hang up, so the client's connection must be gone before
  // this runs, or the join waits for it.
  ~FakeRedis() {
    ::shutdown(listen_, SHUT_RDWR);
    done_ = true;
    thread_.join();
    ::close(listen_);
    std::filesystem::remove_all(dir_);
  }
  RedisAddress Address() const { return RedisAddress{.path = path_}; }

 private:
  // Serves one connection only, and takes whatever the first recv returns as the command without
  // parsing it.
  void Serve() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      do {
        // A client that dropped the connection makes this fail, and MSG_NOSIGNAL keeps that an
        // error return. This is how the endless case normally stops.
        if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) break;
      } while (endless_ && !done_);
    }
    // Holds the connection open until the client hangs up.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }

  std::string answer_;
  bool endless_;
  std::string dir_, path_;
  int listen_ = -1;
  // Atomic because the destructor sets it while Serve's thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(RedisConn, HostileRepliesAreBounded) {
  struct Case {
    std::string name;
    std::string answer;
    bool endless;
    std::optional<std::string> error;  // nullopt: a reply
  };
  // Nine arrays of one element, each inside the last, around the integer 1: ten levels in all.
  std::string deep;
  for (int i = 0; i < 9; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  const Case cases[] = {
      {"array header far past the limit", "*100000000\r\n", false, "bad reply"},
      {"bulk string that never ends", "$100000000\r\n", false, "timed out"},
      {"stream of a huge bulk", "$1000000000\r\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", true,
       "too large"},
      {"reply that stops half way", "+OK", false, "timed out"},
      {"nesting past the reader's depth", deep, false, "bad reply"},
      {"unknown type byte", "?what\r\n", false, "bad reply"},
      {"negative bulk length other than -1", "$-5\r\n", false, "bad reply"},
      {"well formed reply", "*2\r\n$1\r\na\r\n:5\r\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRedis fake(c.answer, c.endless);
    // With these limits an array of 100000000 passes the 1000 elements at its header. The endless
    // bulk fails once more than 65536 bytes are buffered, while the same kind of header with
    // nothing after it runs into the 300 ms deadline.
    RedisLimits limits{.max_reply_bytes = 64 << 10,
                       .max_elements = 1000,
                       .timeout = std::chrono::milliseconds(300)};
    auto conn = RedisConn::Connect(fake.Address(), limits);
    // The fake answers only after it has received something, so Connect has to succeed without a
    // reply when the database is 0; the bad bytes then meet Command.
    ASSERT_TRUE(conn.has_value()) << c.name;
    auto r = (*conn)->Command({"GET", "x"});
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_THAT(r.error().What(), HasSubstr(*c.error)) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().What();
      ASSERT_EQ(r->elements.size(), 2u);
      EXPECT_EQ(r->elements[0].str, "a");
      EXPECT_EQ(r->elements[1].integer, 5);
    }
  }
}

}  // namespace
}  // namespace quadrel::fleet
