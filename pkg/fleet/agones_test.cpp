/*
 * Runs AgonesClient against a testing::Sidecar on a local port and compares the calls that the
 * sidecar recorded with the ones expected. The client sends from its own thread, so the tests wait
 * with WaitUntil for a counter or a recorded call before they compare. Several tests then send one
 * more request as a marker, to show that nothing else was sent in between. HealthBeat is tested
 * without real time: manual clocks are moved by hand, and one of them can be stalled.
 */
#include "pkg/fleet/agones.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/fleet/sidecar_testing.h"
#include "pkg/net/net_testing.h"

namespace quadrel::fleet {
namespace {

using game::testing::WaitUntil;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Retry waits of 20 to 200 ms replace the client's slower defaults, so tests that make calls fail
// stay quick. The counter name is left at its default, which the PATCH paths below rely on.
AgonesSettings To(int port, std::function<void(std::string)> log = {}) {
  return AgonesSettings{.host = "127.0.0.1",
                        .port = port,
                        .request_timeout = 2s,
                        .retry_first = 20ms,
                        .retry_most = 200ms,
                        .log = std::move(log)};
}

TEST(SidecarPort, FromTheEnvironment) {
  struct Case {
    const char* value;
    std::optional<int> want;
  };
  // An empty optional means the value must be refused. 0 and 65536 lie just outside the valid
  // ports 1 to 65535; "80x" and " 80" check that the whole text has to be digits.
  const Case cases[] = {{nullptr, 9358},         {"", 9358},
                        {"59358", 59358},        {"0", std::nullopt},
                        {"65536", std::nullopt}, {"80x", std::nullopt},
                        {" 80", std::nullopt}};
  for (const auto& c : cases) {
    auto got = SidecarPort(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << (c.value ? c.value : "unset");
      EXPECT_EQ(*got, *c.want);
    } else {
      // c.value can be streamed without a null check, because the null case expects a port and
      // takes the other branch.
      EXPECT_FALSE(got.has_value()) << c.value;
    }
  }
}

TEST(AgonesClient, SpeaksTheGatewaysCalls) {
  testing::Sidecar sidecar;
  sidecar.AddCounter("players");
  sidecar.Start();
  AgonesClient agones(To(sidecar.Port()));
  agones.Ready();
  // Each step is waited for before the next is handed over; otherwise the worker could find
  // several wishes at once, and the strict order checked at the end would not be certain.
  ASSERT_TRUE(WaitUntil([&] { return agones.IsReady(); }));
  agones.Health();
  ASSERT_TRUE(WaitUntil([&] { return agones.HealthSent() == 1; }));
  agones.SetPlayers(3);
  ASSERT_TRUE(WaitUntil([&] { return sidecar.Counter("players") == 3; }));
  ASSERT_TRUE(agones.Shutdown(10s));
  EXPECT_THAT(sidecar.Calls(),
              ElementsAre("POST /ready {}", "POST /health {}",
                          R"(PATCH /v1beta1/counters/players {"count":"3"})", "POST /shutdown {}"));
}

TEST(AgonesClient, AllocatedWhileItHoldsPlayersReadyAgainWhenEmpty) {
  testing::Sidecar sidecar;
  sidecar.Start();
  AgonesClient agones(To(sidecar.Port()));
  agones.SetAllocated(true);  // held back until Ready has gone out
  agones.Ready();
  ASSERT_TRUE(WaitUntil([&] { return sidecar.Count("POST /allocate {}") == 1; }));
  agones.SetAllocated(false);
  // The first of the two came from Ready itself, the second from giving up the allocation.
  ASSERT_TRUE(WaitUntil([&] { return sidecar.Count("POST /ready {}") == 2; }));
  // A wish that changes back before it is sent sends nothing.
  agones.SetAllocated(false);
  // The ping is the marker: a further /ready sent before it would show up in the exact list below.
  agones.Health();
  ASSERT_TRUE(WaitUntil([&] { return agones.HealthSent() == 1; }));
  EXPECT_THAT(sidecar.Calls(), ElementsAre("POST /ready {}", "POST /allocate {}", "POST /ready {}",
                                           "POST /health {}"));
}

TEST(AgonesClient, TheLatestPlayerCountWins) {
  testing::Sidecar sidecar;
  sidecar.AddCounter("players");
  sidecar.Start();
  AgonesClient agones(To(sidecar.Port()));
  // Neither Ready nor Health is called here, so the calls counted below are all PATCHes.
  for (int n = 1; n <= 50; ++n) agones.SetPlayers(n);
  ASSERT_TRUE(WaitUntil([&] { return sidecar.Counter("players") == 50; }));
  // Not one PATCH per change: values overtaken before they were sent were skipped, and
  // the last one is not sent twice.
  const auto calls = sidecar.Calls();
  EXPECT_LT(calls.size(), 50u);
  EXPECT_EQ(sidecar.Count(R"(PATCH /v1beta1/counters/players {"count":"50"})"), 1);
}

TEST(AgonesClient, ReadyArrivesWhenTheSidecarStartsLate) {
  // The port is chosen first, so that the client has an address where nobody listens until the
  // sidecar is started on it.
  const int port = testing::FreePort();
  // The log callback runs on the client's thread, hence the mutex. Both locals are declared before
  // the client so that they outlive its thread.
  std::mutex mu;
  std::vector<std::string> log;
  AgonesClient agones(To(port, [&](std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }));
  agones.Ready();
  // Nobody listens yet: several tries fail, and that is said once.
  ASSERT_TRUE(WaitUntil([&] { return agones.Attempts() >= 4; }));
  EXPECT_FALSE(agones.IsReady());
  testing::Sidecar sidecar(port);
  sidecar.Start();
  ASSERT_TRUE(WaitUntil([&] { return agones.IsReady(); }));
  EXPECT_EQ(sidecar.Count("POST /ready {}"), 1);
  // Declared after the client, so it is released before the client's destructor ends the thread; a
  // callback waiting for this mutex could otherwise block that.
  std::lock_guard lock(mu);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], ::testing::HasSubstr("unreachable"));
}

TEST(AgonesClient, ServerErrorsAreRetriedRefusalsAreNot) {
  testing::Sidecar sidecar;
  sidecar.Start();  // no counter defined: its PATCH is refused with 404
  // Two failed answers and then a good one make the three recorded calls expected below.
  sidecar.FailNext("/ready", 2);
  std::mutex mu;
  std::vector<std::string> log;
  AgonesClient agones(To(sidecar.Port(), [&](std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }));
  agones.Ready();
  ASSERT_TRUE(WaitUntil([&] { return agones.IsReady(); }));
  EXPECT_EQ(sidecar.Count("POST /ready {}"), 3);

  agones.SetPlayers(1);
  ASSERT_TRUE(WaitUntil(
      [&] { return sidecar.Count(R"(PATCH /v1beta1/counters/players {"count":"1"})") == 1; }));
  // The refusal ends the tries for that value; a later health ping shows the thread moved on.
  agones.Health();
  ASSERT_TRUE(WaitUntil([&] { return agones.HealthSent() == 1; }));
  EXPECT_EQ(sidecar.Count(R"(PATCH /v1beta1/counters/players {"count":"1"})"), 1);
  // A new value is tried although the last one was refused, but the second refusal adds no second
  // log line.
  agones.SetPlayers(2);
  ASSERT_TRUE(WaitUntil(
      [&] { return sidecar.Count(R"(PATCH /v1beta1/counters/players {"count":"2"})") == 1; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& l) { return l.find("no counter") != std::string::npos; }),
      1);
}

TEST(AgonesClient, HealthPingsAreNotRetried) {
  testing::Sidecar sidecar;
  sidecar.Start();
  sidecar.FailNext("/health", 1);
  AgonesClient agones(To(sidecar.Port()));
  agones.Health();
  ASSERT_TRUE(WaitUntil([&] { return sidecar.Count("POST /health {}") == 1; }));
  agones.Ready();  // a later call shows the failed ping was not tried again before it
  ASSERT_TRUE(WaitUntil([&] { return agones.IsReady(); }));
  EXPECT_EQ(sidecar.Count("POST /health {}"), 1);
  // HealthSent counts only pings that the sidecar accepted, so the failed one leaves it at zero.
  EXPECT_EQ(agones.HealthSent(), 0u);
}

TEST(AgonesClient, ShutdownGivesUpAtItsTimeout) {
  AgonesClient agones(To(testing::FreePort()));
  EXPECT_FALSE(agones.Shutdown(300ms));
}

// A clock whose posted work waits until the test lets it run: a stalled io thread.
class StallableClock : public clock::ManualClock {
 public:
  // Held tasks keep their order, and all get the same id, 1, so the id cannot tell them apart.
  clock::TimerId Post(clock::Task fn) override {
    std::lock_guard lock(mu_);
    if (!stalled_) return ManualClock::Post(std::move(fn));
    held_.push_back(std::move(fn));
    return 1;
  }
  void Stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  // Hands the held tasks to the base clock after releasing the lock. They do not run here: the
  // test still has to call RunDue.
  void Resume() {
    std::vector<clock::Task> held;
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
      held.swap(held_);
    }
    for (auto& fn : held) ManualClock::Post(std::move(fn));
  }

 private:
  std::mutex mu_;
  bool stalled_ = false;
  std::vector<clock::Task> held_;
};

TEST(HealthBeat, StopsWhileAnIoThreadStalls) {
  auto ticker = std::make_shared<clock::ManualClock>();
  auto healthy = std::make_shared<StallableClock>();
  auto stalling = std::make_shared<StallableClock>();
  int beats = 0;
  auto beat = HealthBeat::Start(ticker, {healthy, stalling}, 2s, [&] { ++beats; });
  // The ticker moves first, so that its tick posts the probes which the two io clocks then run
  // before the next tick.
  auto step = [&](clock::Duration d) {
    ticker->Advance(d);
    healthy->RunDue();
    stalling->RunDue();
  };
  step(1999ms);
  EXPECT_EQ(beats, 0);
  // 1999 ms and 1 ms complete the first 2 s period. This tick beats at once, as no earlier probe
  // is outstanding.
  step(1ms);
  EXPECT_EQ(beats, 1);
  step(2s);
  step(2s);
  EXPECT_EQ(beats, 3);

  stalling->Stall();
  step(2s);  // its probe of this tick is held
  // This tick still beats, because the probes of the tick before had run; the held probe only
  // silences the ticks after it.
  EXPECT_EQ(beats, 4);
  step(2s);
  step(2s);
  step(2s);
  EXPECT_EQ(beats, 4);  // no beat while that thread does not come round

  stalling->Resume();
  stalling->RunDue();  // the thread catches up with its held work
  step(2s);
  EXPECT_EQ(beats, 5);
  beat->Stop();
  // Five periods pass without a beat once Stop has been called.
  step(10s);
  EXPECT_EQ(beats, 5);
}

}  // namespace
}  // namespace quadrel::fleet
