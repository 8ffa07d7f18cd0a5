#include "pkg/server/match_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "pkg/base/temp_dir.h"
#include "pkg/mino/matrix_json.h"
#include "pkg/replay/match_file.h"
#include "pkg/replay/reader.h"
#include "pkg/replay/recording_testing.h"
#include "pkg/server/server_testing.h"

namespace quadrel::game {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using ::testing::HasSubstr;
using testing::Scenario;

class RecorderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir(fs::temp_directory_path(), "recorder-test-");
    ASSERT_TRUE(d) << d.error().message;
    dir_ = *d;
  }
  void TearDown() override {
    if (recorder_) recorder_->Stop();
    fs::remove_all(dir_);
  }

  // A server in virtual time whose games tell the recorder.
  std::unique_ptr<Scenario> Recorded(RecorderOptions options = {}) {
    options.dir = dir_;
    auto r = MatchRecorder::Start(options, clock_, [this](std::string line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(std::move(line));
    });
    EXPECT_TRUE(r) << r.error().message;
    recorder_ = *r;
    ServerSettings settings;
    settings.match_observer = recorder_;
    return std::make_unique<Scenario>(kLogStandard, settings, clock_);
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  fs::path dir_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<MatchRecorder> recorder_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

GameCommandUpdateMatrix Report(const std::string& name, int filled) {
  GameCommandUpdateMatrix u;
  u.Matrixes[0] = replay::testing::Playfield(name, filled);
  return u;
}

// What an opponent received live is what the recording holds, playfield by playfield and
// at the times it was sent; the header, garbage and end are the match's.
TEST_F(RecorderFixture, RecordsTheMatchAsTheOpponentsSawIt) {
  auto s = Recorded();
  auto [a, b] = s->StartedPair();
  const std::int32_t alice = a->ID(), bob = b->ID();
  ASSERT_EQ(alice, 1);
  ASSERT_EQ(bob, 2);
  a->Clear();
  b->Clear();
  for (int step = 1; step <= 4; ++step) {
    s->Send(*a, Report("alice", step));
    s->Send(*b, Report("bob", 2 * step));
    if (step == 2) s->Send(*b, GameCommandSendGarbage{.Lines = 2});
    s->Advance(kDistributeInterval);
  }
  s->Send(*a, GameCommandGameOver{});
  s->Advance(kDistributeInterval);
  recorder_->Flush();

  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("match-")) << files[0];
  EXPECT_TRUE(files[0].ends_with(".jsonl.gz")) << files[0];
  auto rec = replay::ReadRecordingFile(dir_ / files[0]);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->header.game, s->GameOf(*a)->ID);
  EXPECT_EQ(rec->header.seed, s->GameOf(*a)->Seed);
  EXPECT_EQ(rec->header.players, (std::vector<replay::PlayerName>{{alice, "alice"}, {bob, "bob"}}));
  ASSERT_EQ(rec->garbage.size(), 1u);
  EXPECT_EQ(rec->garbage[0], (replay::Garbage{.t = 850, .from = bob, .to = alice, .lines = 2}));
  EXPECT_EQ(rec->end.winner, "bob");
  EXPECT_EQ(rec->end.players,
            (std::vector<replay::Figures>{{alice, "alice", 0, 2}, {bob, "bob", 2, 0}}));

  // Every playfield alice received of bob's, and bob of alice's, in order.
  for (Client* viewer : {a, b}) {
    const std::int32_t other = viewer == a ? bob : alice;
    std::vector<std::string> live, recorded;
    for (const auto& u : viewer->All<GameCommandUpdateMatrix>()) {
      if (auto it = u.Matrixes.find(other); it != u.Matrixes.end())
        live.push_back(mino::MarshalJSON(*it->second));
    }
    for (const auto& f : rec->frames)
      if (f.player == other) recorded.push_back(mino::MarshalJSON(*f.playfield));
    ASSERT_EQ(live.size(), 5u);
    EXPECT_EQ(recorded, live);
  }
  for (std::size_t i = 0; i < rec->frames.size(); ++i)
    EXPECT_EQ(rec->frames[i].t, static_cast<std::int64_t>(i / 2 + 1) * 850);
  EXPECT_EQ(rec->end.t, 5 * 850);
  EXPECT_EQ(recorder_->Figures().finished, 1u);
  EXPECT_EQ(recorder_->Figures().recent.size(), 1u);
}

// The virtual clock with one more millisecond at every reading, as a real clock moves on
// between the end of a match and its final distribution, read within one tick.
class MovingClock : public clock::Clock {
 public:
  explicit MovingClock(std::shared_ptr<clock::ManualClock> base) : base_(std::move(base)) {}
  clock::TimePoint Now() const override {
    return base_->Now() + std::chrono::milliseconds(++readings_);
  }
  clock::WallTime WallNow() const override { return base_->WallNow(); }
  clock::TimerId Post(clock::Task fn) override { return base_->Post(std::move(fn)); }
  clock::TimerId RunAfter(clock::Duration d, clock::Task fn) override {
    return base_->RunAfter(d, std::move(fn));
  }
  clock::TimerId RunEvery(clock::Duration period, clock::Task fn) override {
    return base_->RunEvery(period, std::move(fn));
  }
  void Cancel(clock::TimerId id) override { base_->Cancel(id); }
  std::shared_ptr<clock::Clock> MakeStrand() override { return base_->MakeStrand(); }

 private:
  std::shared_ptr<clock::ManualClock> base_;
  mutable std::atomic<int> readings_{0};
};

// The end line is written after the final distribution, so its time is not earlier than
// that distribution's: a reader refuses a recording whose times go back.
TEST_F(RecorderFixture, TheEndIsNeverTimedBeforeTheFinalDistribution) {
  RecorderOptions options;
  options.dir = dir_;
  auto r = MatchRecorder::Start(options, std::make_shared<MovingClock>(clock_), nullptr);
  ASSERT_TRUE(r) << r.error().message;
  recorder_ = *r;
  ServerSettings settings;
  settings.match_observer = recorder_;
  Scenario s(kLogStandard, settings, clock_);
  auto [a, b] = s.StartedPair();
  s.Send(*a, Report("alice", 1));
  s.Advance(kDistributeInterval);
  s.Send(*a, GameCommandGameOver{});
  s.Advance(kDistributeInterval);
  recorder_->Flush();
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  auto rec = replay::ReadRecordingFile(dir_ / files[0]);
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_FALSE(rec->frames.empty());
  EXPECT_GE(rec->end.t, rec->frames.back().t);
}

// A match that ends without an end (both leave) or is still running when the recorder stops
// leaves no file at all, temporary or final.
TEST_F(RecorderFixture, UnfinishedMatchesLeaveNothing) {
  auto s = Recorded();
  {
    auto [a, b] = s->StartedPair();
    s->Advance(kDistributeInterval);
    recorder_->Flush();
    EXPECT_EQ(Files().size(), 1u);  // being written
    s->Send(*a, GameCommandDisconnect{});
    s->Send(*b, GameCommandDisconnect{});
    s->Advance(kDistributeInterval);
    recorder_->Flush();
    EXPECT_THAT(Files(), ::testing::IsEmpty());
    EXPECT_EQ(recorder_->Figures().abandoned, 1u);
  }
  s->StartedPair();
  s->Advance(kDistributeInterval);
  recorder_->Flush();
  EXPECT_EQ(Files().size(), 1u);
  recorder_->Stop();
  EXPECT_THAT(Files(), ::testing::IsEmpty());
}

// When the disk falls behind by more than the queue's bytes, the match is dropped and the
// game goes on as before.
TEST_F(RecorderFixture, DropsAMatchThatDoesNotFitTheQueue) {
  // The disk stays busy until the match is over.
  std::promise<void> disk;
  std::shared_future<void> free = disk.get_future().share();
  auto s = Recorded({.dir = {}, .queue_bytes = 4096, .before_batch = [free] { free.wait(); }});
  auto [a, b] = s->StartedPair();
  for (int step = 1; step <= 3; ++step) {
    s->Send(*a, Report("alice", step));
    s->Advance(kDistributeInterval);
  }
  s->Send(*a, GameCommandGameOver{});
  s->Advance(kDistributeInterval);
  disk.set_value();
  recorder_->Flush();
  EXPECT_THAT(Files(), ::testing::IsEmpty());
  EXPECT_EQ(recorder_->Figures().dropped, 1u);
  EXPECT_THAT(Log(), ::testing::Contains(HasSubstr("is dropped")));
  EXPECT_THAT(b->All<GameCommandGameOver>(),
              ::testing::Contains(GameCommandGameOver{.Winner = "bob"}));
}

// A crash's temporary files are swept when the recorder starts; practice games are not
// recorded.
TEST_F(RecorderFixture, SweepsTemporaryFilesAndSkipsPractice) {
  { std::ofstream(dir_ / (std::string(replay::kTempPrefix) + "x.tmp")) << "{"; }
  auto s = Recorded();
  EXPECT_THAT(Files(), ::testing::IsEmpty());
  EXPECT_THAT(Log(), ::testing::Contains(HasSubstr("removed 1 unfinished files")));
  Client& p = s->Join("solo", -1);
  s->Advance(kAutoStartDelay + 3 * kDistributeInterval);
  s->Send(p, GameCommandGameOver{});
  s->Advance(2 * kDistributeInterval);
  recorder_->Flush();
  EXPECT_THAT(Files(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quadrel::game
