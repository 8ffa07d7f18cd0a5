#include "pkg/bot/bot.h"

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/game/game.h"
#include "pkg/mino/matrix.h"
#include "pkg/net/conn.h"
#include "pkg/server/server.h"

// Bots against the real server in virtual time: connections are stream-less pairs, so the
// whole match runs at exact instants of a ManualClock.

namespace quadrel::bot {
namespace {

using namespace std::chrono_literals;

struct Recorder : BotListener {
  std::mutex mu;
  std::vector<clock::Duration> intervals;
  std::int64_t sent = 0, received = 0;
  int joined = 0, closed_expected = 0, closed_unexpected = 0;
  void OnJoined() override {
    std::lock_guard l(mu);
    ++joined;
  }
  void OnBroadcast(std::optional<clock::Duration> interval) override {
    std::lock_guard l(mu);
    if (interval) intervals.push_back(*interval);
  }
  void OnGarbageSent(std::int32_t lines, clock::TimePoint) override {
    std::lock_guard l(mu);
    sent += lines;
  }
  void OnGarbageReceived(std::int32_t lines, clock::TimePoint) override {
    std::lock_guard l(mu);
    received += lines;
  }
  void OnClosed(bool expected) override {
    std::lock_guard l(mu);
    ++(expected ? closed_expected : closed_unexpected);
  }
};

BotSettings Settings(std::string name, std::int32_t game_id, int pace = 60) {
  BotSettings s;
  s.name = std::move(name);
  s.game_id = game_id;
  s.pieces_per_minute = pace;
  return s;
}

class BotFixture : public ::testing::Test {
 protected:
  BotFixture() { server_ = *game::NewServer({}, game::kLogStandard, clock_); }
  ~BotFixture() override {
    for (auto& b : bots_) b->Stop();
    server_->Stop();
    clock_->RunDue();
  }
  std::shared_ptr<Bot> Add(BotSettings s, std::shared_ptr<Recorder> r) {
    auto [client, server_side] = game::NewLocalConnPair(clock_);
    server_sides_.push_back(server_side);
    server_->Incoming({"Anonymous", server_side});
    bots_.push_back(Bot::Start(client, clock_, std::move(s), std::move(r)));
    clock_->RunDue();
    return bots_.back();
  }
  std::shared_ptr<game::Game> ServerGame(std::int32_t id) {
    server_->RLock();
    auto it = server_->Games.find(id);
    auto g = it == server_->Games.end() ? nullptr : it->second;
    server_->RUnlock();
    return g;
  }

  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<game::Server> server_;
  std::vector<std::shared_ptr<game::Conn>> server_sides_;
  std::vector<std::shared_ptr<Bot>> bots_;
};

TEST_F(BotFixture, TwoBotsPlayAMatchAndGarbageFlowsBetweenThem) {
  auto ra = std::make_shared<Recorder>();
  auto rb = std::make_shared<Recorder>();
  BotSettings a = Settings("alpha", 0);
  a.listing =
      game::ListedGame{.ID = 0, .Name = "duel", .Players = 0, .MaxPlayers = 2, .SpeedLimit = 0};
  auto alpha = Add(a, ra);
  // A fresh server holds games 1 to 3; the new game is 4.
  ASSERT_NE(ServerGame(4), nullptr);
  auto beta = Add(Settings("beta", 4), rb);
  clock_->Advance(3min);

  for (auto* r : {ra.get(), rb.get()}) {
    std::lock_guard l(r->mu);
    EXPECT_EQ(r->joined, 1);
    EXPECT_EQ(r->closed_unexpected, 0);
    // In virtual time every broadcast comes exactly one period after the previous one.
    ASSERT_GT(r->intervals.size(), 150u);
    for (auto d : r->intervals) ASSERT_EQ(d, game::kDistributeInterval);
  }
  // Both play: at 60 pieces per minute, well over a hundred pieces each over the three
  // minutes (a lost match pauses a bot until the next one).
  EXPECT_GT(alpha->Counters().pieces, 100);
  EXPECT_GT(beta->Counters().pieces, 100);
  // Clears send garbage; what one sends the other receives (the last batch may be pending).
  std::lock_guard la(ra->mu), lb(rb->mu);
  EXPECT_GT(ra->sent + rb->sent, 0);
  EXPECT_LE(ra->received, rb->sent);
  EXPECT_LE(rb->received, ra->sent);
  EXPECT_GE(ra->received + rb->received, ra->sent + rb->sent - 20);
  // The server sees both as players who move their pieces: neither has idled out.
  auto g = ServerGame(4);
  ASSERT_NE(g, nullptr);
  std::lock_guard gl(*g);
  EXPECT_EQ(g->Players.size(), 2u);
}

TEST_F(BotFixture, PaceSetsPiecesPerMinute) {
  for (int pace : {30, 60, 120}) {
    SCOPED_TRACE(pace);
    // A practice game starts at once and has no opponent to send garbage.
    auto bot = Add(Settings("solo", -1, pace), nullptr);
    clock_->Advance(1min);
    const auto pieces = bot->Counters().pieces;
    EXPECT_GE(pieces, pace - 2);
    EXPECT_LE(pieces, pace);
    bot->Stop();
    clock_->RunDue();
  }
}

TEST_F(BotFixture, ClosesAreToldApartFromLeaving) {
  auto dropped = std::make_shared<Recorder>();
  auto leaver = std::make_shared<Recorder>();
  auto a = Add(Settings("dropped", 1), dropped);
  auto b = Add(Settings("leaver", 1), leaver);
  clock_->Advance(5s);
  server_sides_[0]->Close();  // the server drops the first bot
  b->Leave();
  clock_->Advance(2s);
  EXPECT_TRUE(a->Counters().closed_unexpectedly);
  EXPECT_TRUE(b->Counters().closed);
  EXPECT_FALSE(b->Counters().closed_unexpectedly);
  std::lock_guard l1(dropped->mu), l2(leaver->mu);
  EXPECT_EQ(dropped->closed_unexpected, 1);
  EXPECT_EQ(leaver->closed_expected, 1);
  EXPECT_EQ(leaver->closed_unexpected, 0);
  // The leaver's Disconnect reached the server before its link closed.
  auto g = ServerGame(1);
  std::lock_guard gl(*g);
  for (const auto& [id, p] : g->Players) EXPECT_NE(p->Conn, server_sides_[1]);
}

}  // namespace
}  // namespace quadrel::bot
