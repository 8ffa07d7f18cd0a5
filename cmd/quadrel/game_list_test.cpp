#include "cmd/quadrel/game_list.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/clock/manual_clock.h"
#include "pkg/game/server_testing.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;
using game::ListedGame;

std::string Row(std::string_view name, std::string_view players) {
  std::string r(name);
  r.resize(27, ' ');
  return r + std::string(7 - players.size(), ' ') + std::string(players);
}
const std::string kHeader = "Game                       Players";
const std::string kFiller(34, ' ');

TEST(GameListText, RowsHighlightAndFiller) {
  const ListedGame duel{1, "Duel", 2, 2, 0};
  const ListedGame open{2, "Open", 2, 0, 100};
  struct Case {
    const char* name;
    std::vector<ListedGame> games;
    int selected_game, selected_index;
    std::string want;
  };
  std::string filler8, filler9, filler10;
  for (int i = 0; i < 8; ++i) filler8 += kFiller;
  filler9 = filler8 + kFiller;
  filler10 = filler9 + kFiller;
  const std::vector<Case> cases = {
      {"no games", {}, -1, 0, "\n" + kHeader + "\n" + filler10},
      {"limit shown only when set", {duel}, 0, 1,
       "\n" + kHeader + "\n" + Row("Duel", "2/2") + "\n" + filler9},
      {"selected row highlighted", {duel, open}, 1, 0,
       "\n" + kHeader + "\n" + Row("Duel", "2/2") + "\n[#000000:#FFFFFF]" + Row("Open", "2") +
           "[-:-]\n" + filler8},
      {"no highlight while a button is selected", {duel, open}, 1, 2,
       "\n" + kHeader + "\n" + Row("Duel", "2/2") + "\n" + Row("Open", "2") + "\n" + filler8},
      {"long names are not cut", {{3, std::string(30, 'n'), 10, 12, 0}}, 0, 3,
       "\n" + kHeader + "\n" + std::string(30, 'n') + "  10/12\n" + filler9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GameListText(c.games, c.selected_game, c.selected_index), c.want) << c.name;
  EXPECT_EQ(Row("Duel", "2/2"), "Duel" + std::string(27, ' ') + "2/2");
}

TEST(GameListText, NamesCannotSetColours) {
  const std::string text = GameListText({{1, "[red]x[-]", 1, 0, 0}}, 0, 1);
  const auto row = text.substr(text.find("\n", 1) + 1);
  // Shown as typed: the tags are escaped, and the padding counts the name as displayed.
  EXPECT_EQ(row.substr(0, row.find('\n')), "[red[]x[-[]" + std::string(27 - 9, ' ') + "      1");
}

TEST(GameListText, StatusAndSelectionAfterAFetch) {
  EXPECT_EQ(GameListStatus(0), "Found 0 games");
  EXPECT_EQ(GameListStatus(1), "Found 1 game");
  EXPECT_EQ(GameListStatus(12), "Found 12 games");
  const std::vector<std::tuple<int, std::size_t, int>> cases = {
      {0, 0, -1}, {2, 5, 2}, {2, 2, 1}, {-1, 3, -1}, {4, 5, 4}, {5, 5, 4},
  };
  for (const auto& [selected, count, want] : cases)
    EXPECT_EQ(ClampSelectedGame(selected, count), want) << selected << " of " << count;
}

// A server that takes one connection on a Unix socket and answers the first line read with
// the scripted lines (then keeps or closes the stream).
class ScriptedServer {
 public:
  ScriptedServer(std::vector<std::string> answer, bool close_after)
      : path_(dir_.Path("list.sock")), answer_(std::move(answer)), close_after_(close_after) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(listen_fd_);
  }
  const std::string& Address() const { return path_; }
  // The first line the client sent (waits for it, at most 30 s).
  std::optional<std::string> Request() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [this] { return request_.has_value(); });
    return request_;
  }

 private:
  void Serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
    {
      std::lock_guard lock(mu_);
      request_ = got;
    }
    cv_.notify_all();
    for (const auto& line : answer_) (void)!::write(fd, line.data(), line.size());
    if (!close_after_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return done_; });
    }
    ::close(fd);
  }

  game::testing::TempDir dir_;
  std::string path_;
  std::vector<std::string> answer_;
  bool close_after_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> request_;
  bool done_ = false;
};

// Fetches on a manual clock pumped by a thread of its own, so the sockets progress while the
// 10 s limit is stepped in virtual time.
struct FetchFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  game::testing::VirtualPump pump{clk};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(io)};
  std::thread io_thread{[this] { io.run(); }};
  std::promise<GameListResult> result;
  std::future<GameListResult> got = result.get_future();

  ~FetchFixture() override {
    work.reset();
    io.stop();
    io_thread.join();
  }
  void Fetch(const std::string& address) {
    GameListFetchEnv env;
    env.io = &io;
    env.clock = clk;
    env.conn_settings.dial_attempts = 1;
    fetchGameList(env, address, [this](GameListResult r) { result.set_value(std::move(r)); });
  }
  bool Done() { return got.wait_for(0s) == std::future_status::ready; }
  // Waits (in real time, bounded) for the result.
  GameListResult Wait() {
    EXPECT_EQ(got.wait_for(60s), std::future_status::ready);
    return Done() ? got.get() : GameListResult{};
  }
};

TEST_F(FetchFixture, OtherCommandsAreSkippedUntilTheList) {
  const std::vector<ListedGame> games = {{1, "Duel", 2, 2, 0}, {5, "Open", 0, 0, 0}};
  ScriptedServer server({*game::EncodeCommand(game::GameCommandMessage{0, 0, "hello"}).line,
                         *game::EncodeCommand(game::GameCommandListGames{0, games}).line},
                        false);
  Fetch(server.Address());
  auto request = server.Request();
  ASSERT_TRUE(request.has_value());
  auto decoded = game::DecodeLine(*request);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<game::GameCommandAny>(*decoded), game::GameCommandAny(game::GameCommandListGames{}));
  auto r = Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, games);
}

TEST_F(FetchFixture, NoAnswerWithinTenSeconds) {
  ScriptedServer server({}, false);
  Fetch(server.Address());
  ASSERT_TRUE(server.Request().has_value());  // connected, the limit runs
  pump.Jump(9999ms);
  EXPECT_FALSE(Done());
  pump.Jump(1ms);
  EXPECT_EQ(Wait(), std::nullopt);
}

TEST_F(FetchFixture, FailsWhenTheStreamEndsOrNobodyListens) {
  {
    ScriptedServer server({*game::EncodeCommand(game::GameCommandMessage{0, 0, "bye"}).line}, true);
    Fetch(server.Address());
    EXPECT_EQ(Wait(), std::nullopt);  // without waiting for the limit: virtual time stands
  }
  result = {};
  got = result.get_future();
  game::testing::TempDir dir;
  Fetch(dir.Path("nobody.sock"));
  EXPECT_EQ(Wait(), std::nullopt);
}

}  // namespace
}  // namespace quadrel::client
