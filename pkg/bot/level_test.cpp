#include "pkg/bot/level.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pkg/bot/bot.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/game/game.h"
#include "pkg/mino/bag.h"
#include "pkg/mino/matrix.h"
#include "pkg/net/conn.h"
#include "pkg/server/server.h"

// The levels in virtual time: their paces, the easy bot's deliberate blunders (pinned by
// its seed), and matches between bots on the real server that end with a winner.

namespace quadrel::bot {
namespace {

using namespace std::chrono_literals;

TEST(BotLevelTest, ParsesTheThreeNamesOnly) {
  EXPECT_EQ(ParseLevel("easy"), Level::kEasy);
  EXPECT_EQ(ParseLevel("normal"), Level::kNormal);
  EXPECT_EQ(ParseLevel("hard"), Level::kHard);
  for (auto bad : {"", "Easy", "hard ", "expert"}) EXPECT_EQ(ParseLevel(bad), std::nullopt) << bad;
}

// The placements an easy bot plans for the same T piece on a rugged board, n times over.
std::vector<Placement> PlansFor(BotSettings settings, int n) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto [client, peer] = game::NewLocalConnPair(clock);
  auto bot = Bot::Start(client, clock, std::move(settings));
  auto m = mino::NewMatrix(10, 20, 4, {}, {}, mino::MatrixPlayfield, nullptr);
  const mino::Mino t{{0, 0}, {1, 0}, {2, 0}, {1, 1}};
  m->AttachBag(mino::NewBag(1, {t}, 10));
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {2, 0}, {0, 1}, {7, 0}, {8, 0}, {9, 0}, {9, 1}})
    m->SetBlock(x, y, mino::BlockGarbage, false);
  EXPECT_TRUE(m->TakePiece());
  std::vector<Placement> plans;
  {
    std::lock_guard lock(*m);
    for (int i = 0; i < n; ++i) plans.push_back(*bot->PlanL(*m));
  }
  bot->Stop();
  peer->Close();  // the pair holds itself until both ends are closed
  clock->RunDue();
  return plans;
}

TEST(BotLevelTest, AnEasyBotBlundersSometimesAndTheSeedPinsWhen) {
  BotSettings sharp = LevelSettings(Level::kEasy, "e", 7);
  sharp.blunder_percent = 0;
  const Placement best = PlansFor(sharp, 1).front();
  for (const Placement& p : PlansFor(sharp, 50)) EXPECT_EQ(p, best);

  const auto first = PlansFor(LevelSettings(Level::kEasy, "e", 7), 200);
  EXPECT_EQ(PlansFor(LevelSettings(Level::kEasy, "e", 7), 200), first) << "same seed, same plans";
  EXPECT_NE(PlansFor(LevelSettings(Level::kEasy, "e", 8), 200), first);
  int blunders = 0;
  for (const Placement& p : first) {
    if (p == best) continue;
    ++blunders;
    EXPECT_LT(p.score, best.score);
  }
  // One piece in five, give or take what 200 draws allow.
  EXPECT_GT(blunders, 20);
  EXPECT_LT(blunders, 65);
}

class LevelFixture : public ::testing::Test {
 public:
  ~LevelFixture() override {
    for (auto& b : bots_) b->Stop();
    server_->Stop();
    clock_->RunDue();
  }
  std::shared_ptr<Bot> Add(BotSettings s, std::shared_ptr<BotListener> listener = nullptr) {
    auto [client, server_side] = game::NewLocalConnPair(clock_);
    server_->Incoming({"Anonymous", server_side});
    bots_.push_back(Bot::Start(client, clock_, std::move(s), std::move(listener)));
    clock_->RunDue();
    return bots_.back();
  }
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<game::Server> server_ = *game::NewServer({}, game::kLogStandard, clock_);
  std::vector<std::shared_ptr<Bot>> bots_;
};

TEST_F(LevelFixture, EachLevelKeepsItsPace) {
  for (auto [level, pace] :
       {std::pair{Level::kEasy, 30}, {Level::kNormal, 60}, {Level::kHard, 120}}) {
    SCOPED_TRACE(pace);
    BotSettings s = LevelSettings(level, "solo", 3);
    EXPECT_EQ(s.pieces_per_minute, pace);
    s.game_id = -1;  // a practice game starts at once
    auto bot = Add(s);
    clock_->Advance(1min);
    EXPECT_GE(bot->Counters().pieces, pace - 2);
    EXPECT_LE(bot->Counters().pieces, pace);
    bot->Stop();
    clock_->RunDue();
  }
}

// Match lengths and winners as one bot of a game saw them.
struct MatchLog : BotListener {
  std::mutex mu;
  std::optional<clock::TimePoint> started;
  std::vector<std::pair<std::string, clock::Duration>> matches;  // winner, length
  void OnJoined() override { OnMatchStarted(now()); }
  void OnMatchStarted(clock::TimePoint at) override {
    std::lock_guard l(mu);
    started = at;
  }
  void OnMatchOver(const std::string& winner, clock::TimePoint at) override {
    std::lock_guard l(mu);
    if (started) matches.emplace_back(winner, at - *started);
    started.reset();
  }
  std::function<clock::TimePoint()> now;
};

// A hard bot against a normal one on the real server, in virtual time, for the given
// number of matches (at most 200 virtual minutes).
std::vector<std::pair<std::string, clock::Duration>> Duel(LevelFixture& f, std::size_t matches) {
  auto log = std::make_shared<MatchLog>();
  log->now = [c = f.clock_] { return c->Now(); };
  BotSettings hard = LevelSettings(Level::kHard, "hard", 11);
  hard.listing = game::ListedGame{.Name = "duel", .MaxPlayers = 2};
  f.Add(hard, log);
  BotSettings normal = LevelSettings(Level::kNormal, "normal", 12);
  normal.game_id = 4;  // a fresh server holds games 1 to 3
  f.Add(normal);
  for (int i = 0; i < 200 * 60; ++i) {
    f.clock_->Advance(1s);
    std::lock_guard l(log->mu);
    if (log->matches.size() >= matches) break;
  }
  std::lock_guard l(log->mu);
  return log->matches;
}

TEST_F(LevelFixture, AMatchOfTwoBotsEndsWithAWinner) {
  const auto matches = Duel(*this, 1);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_TRUE(matches[0].first == "hard" || matches[0].first == "normal") << matches[0].first;
  EXPECT_GT(matches[0].second, 10s);
}

// The figures for the record (slow, so not in the suite): run with
// --gtest_also_run_disabled_tests --gtest_filter='*HardAgainstNormal*'.
TEST_F(LevelFixture, DISABLED_HardAgainstNormalOverTenMatches) {
  const auto matches = Duel(*this, 10);
  ASSERT_EQ(matches.size(), 10u);
  int hard_wins = 0;
  clock::Duration total{};
  for (const auto& [winner, length] : matches) {
    EXPECT_TRUE(winner == "hard" || winner == "normal") << winner;
    hard_wins += winner == "hard";
    total += length;
    std::printf("match: %-6s won after %.1f s\n", winner.c_str(),
                std::chrono::duration<double>(length).count());
  }
  std::printf("hard won %d of %zu, mean length %.1f s\n", hard_wins, matches.size(),
              std::chrono::duration<double>(total).count() / double(matches.size()));
}

}  // namespace
}  // namespace quadrel::bot
