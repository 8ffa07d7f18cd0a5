#include "pkg/net/conn.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/net/conn_testing.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using namespace quadrel::game::testing;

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

}  // namespace
}  // namespace quadrel::game
