/*
 * Exercises the debug server over real HTTP connections to the local machine. The fixture starts a
 * server on a free port with canned figures and points a client at it, and each test then requests
 * pages and checks status and body. Start failures are checked separately, without a client. The
 * profile tests use the real CPU profiler, which is shared by the whole process.
 */
#include "pkg/debug/debug_server.h"

#include <httplib.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quadrel::game {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(IsLoopbackHostTest, Table) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},        {"127.0.0.1", true},
      {"127.9.8.7", true},        {"::1", true},
      {"::ffff:127.0.0.1", true}, {"", false},
      {"0.0.0.0", false},         {"::", false},
      {"10.0.0.1", false},        {"128.0.0.1", false},
      {"example.org", false},     {"localhost.evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

class DebugServerTest : public ::testing::Test {
 protected:
  void StartOn(std::string address, bool recordings = false) {
    DebugServerOptions options;
    options.address = std::move(address);
    if (recordings) {
      options.recordings = [] {
        return std::vector<DebugFigure>{{"match-b.jsonl.gz", "2048 bytes"},
                                        {"match-a.jsonl", "10 bytes"}};
      };
    }
    // Backdated so that the uptime line has a known hour part to check.
    options.started = std::chrono::steady_clock::now() - std::chrono::hours(2);
    options.figures = [] { return std::vector<DebugFigure>{{"games", "3"}, {"players", "7"}}; };
    options.log = [this](std::string line) {
      std::lock_guard lock(mu_);
      logged_.push_back(std::move(line));
    };
    auto server = DebugServer::Start(std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error().What();
    server_ = std::move(*server);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // A profile response arrives only after sampling has ended, so this limit must exceed the
    // seconds that a test requests through this client.
    client_->set_read_timeout(std::chrono::seconds(20));
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and only then
  // the list and mutex that the server's log callback uses.
  std::mutex mu_;
  std::vector<std::string> logged_;
  std::unique_ptr<DebugServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DebugServerTest, IndexLinksEveryPage) {
  StartOn("127.0.0.1:0");
  auto res = client_->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("href=\"/figures\""));
  EXPECT_THAT(res->body, HasSubstr("href=\"/profile?seconds=30\""));
  EXPECT_THAT(Logged(), IsEmpty()) << "a loopback address needs no warning";
}

TEST_F(DebugServerTest, RecordingsPageOnlyWhenTheOwnerHasOne) {
  StartOn("127.0.0.1:0");
  auto none = client_->Get("/recordings");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_THAT(client_->Get("/")->body, Not(HasSubstr("/recordings")));
  // Stops the first server before the second starts; StartOn then replaces the client too, since
  // the new server has a port of its own.
  server_.reset();
  StartOn("127.0.0.1:0", true);
  EXPECT_THAT(client_->Get("/")->body, HasSubstr("href=\"/recordings\""));
  auto res = client_->Get("/recordings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The page must keep the callback's order, so match-b stays ahead of match-a.
  EXPECT_EQ(res->body, "match-b.jsonl.gz: 2048 bytes\nmatch-a.jsonl: 10 bytes\n");
}

TEST_F(DebugServerTest, FiguresShowProcessAndOwnerCounts) {
  StartOn("127.0.0.1:0");
  auto res = client_->Get("/figures");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Started two hours ago: the test may take seconds on a busy machine, not an hour.
  EXPECT_THAT(res->body, StartsWith("uptime: 2h"));
  EXPECT_THAT(res->body, ::testing::ContainsRegex("threads: [1-9][0-9]*\n"));
  EXPECT_THAT(res->body, ::testing::ContainsRegex("resident memory: [1-9][0-9]* kB\n"));
  // Checking both lines as one string also fixes their order.
  EXPECT_THAT(res->body, HasSubstr("games: 3\nplayers: 7\n"));
}

TEST_F(DebugServerTest, ProfileIsADownloadOfACpuProfile) {
  StartOn("127.0.0.1:0");
  auto res = client_->Get("/profile?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_THAT(res->get_header_value("Content-Disposition"), HasSubstr("attachment"));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // The profile file starts with the header words 0 (marker) and 3 (header size).
  ASSERT_GE(res->body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  // Copied rather than cast, because the bytes of a string need not be aligned for a word-sized
  // integer.
  std::memcpy(words, res->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
}

TEST_F(DebugServerTest, ProfileRejectsBadDurations) {
  StartOn("127.0.0.1:0");
  // The values fail for different reasons: 0 and -1 lie below the minimum, 301 is one above the
  // maximum of 300, "abc" holds no number, "1.5" leaves ".5" unread, and the last is present but
  // empty.
  for (std::string seconds : {"0", "-1", "301", "abc", "1.5", ""}) {
    auto res = client_->Get("/profile?seconds=" + seconds);
    ASSERT_TRUE(res) << seconds;
    EXPECT_EQ(res->status, 400) << seconds;
  }
}

// The first request asks for 60 seconds and has to be still sampling when the second arrives and
// when Stop is called.
TEST_F(DebugServerTest, OneProfileAtATimeAndStopCutsItShort) {
  StartOn("127.0.0.1:0");
  // Uses a client of its own, because the fixture's client sends the second request while this one
  // is still blocked.
  auto first = std::async(std::launch::async, [port = server_->Port()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(60));
    return c.Get("/profile?seconds=60");
  });
  // Wait until the first request holds the profiler (nobody else asks for it meanwhile).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The flag is polled because the request reaches the handler at an unknown moment. The deadline
  // turns a request that never gets there into a failure instead of a hang.
  while (!DebugServer::Profiling() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(DebugServer::Profiling());
  auto second = client_->Get("/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  auto before = std::chrono::steady_clock::now();
  server_->Stop();
  // Stop joins the serving thread, so returning within 30 seconds shows that the 60-second profile
  // was interrupted and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  first.wait();
}

TEST_F(DebugServerTest, WarnsOnAddressOpenToEveryone) {
  StartOn(":0");
  auto logged = Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("not a loopback address"));
}

// Leaves the callbacks unset, so these tests also run Start without a log receiver.
DebugServerOptions Options(std::string address) {
  DebugServerOptions options;
  options.address = std::move(address);
  return options;
}

TEST(DebugServerStartTest, TakenPortIsAnError) {
  // The first server stays alive to the end of the test, so its port is still in use when the
  // second tries to bind it.
  auto first = DebugServer::Start(Options("127.0.0.1:0"));
  ASSERT_TRUE(first.has_value());
  auto second = DebugServer::Start(Options("127.0.0.1:" + std::to_string((*first)->Port())));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().What(), StartsWith("failed to serve debug info on 127.0.0.1:"));
}

TEST(DebugServerStartTest, MalformedAddressesAreRefusedWithTheReason) {
  struct Case {
    std::string address, message;
  };
  // Each address breaks a different parsing rule, and the whole message is compared, so the prefix
  // from Start and the parser's reason are both fixed. The last case is one above the highest
  // port.
  const Case cases[] = {
      {"localhost",
       "failed to serve debug info on localhost: missing port: write it after a colon, as in "
       "localhost:1984"},
      {"::1:1984",
       "failed to serve debug info on ::1:1984: IPv6 address without brackets: use [::1]:1984"},
      {"127.0.0.1:65536",
       "failed to serve debug info on 127.0.0.1:65536: port 65536 is above 65535, the highest "
       "port"},
  };
  for (const auto& c : cases) {
    auto got = DebugServer::Start(Options(c.address));
    ASSERT_FALSE(got.has_value()) << c.address;
    EXPECT_EQ(got.error().What(), c.message);
  }
}

}  // namespace
}  // namespace quadrel::game
