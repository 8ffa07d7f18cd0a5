#include "cmd/quadrel/replay_player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cmd/quadrel/gui_testing.h"
#include "pkg/mino/matrix_json.h"
#include "pkg/replay/reader.h"
#include "pkg/replay/recording_testing.h"

namespace quadrel::client {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

class ReplayFixture : public testing::GuiFixture {
 protected:
  void Load() {
    auto rec = replay::ParseRecording(replay::testing::SampleRecording());
    ASSERT_TRUE(rec) << rec.error().message;
    recording = *rec;
    player = ReplayPlayer::Make(
        *rec, clock,
        [this](std::string line) {
          std::lock_guard lock(mu);
          said.push_back(std::move(line));
        },
        state.DrawSink());
    ASSERT_TRUE(player->Game());
    player->Start();
  }
  void TearDown() override {
    if (player) player->Stop();
  }
  // The cells player id shows now.
  std::vector<mino::Block> Cells(std::int32_t id) {
    auto m = [&] {
      std::lock_guard lock(*player->Game());
      return player->Game()->Players.at(id)->Matrix;
    }();
    std::lock_guard lock(*m);
    return m->M;
  }
  // The cells the recording holds for id at time t.
  std::vector<mino::Block> Recorded(std::int32_t id, std::int64_t t) {
    for (const auto& f : recording.frames) {
      if (f.player != id || f.t != t) continue;
      std::lock_guard lock(*f.playfield);
      return f.playfield->M;
    }
    ADD_FAILURE() << "no frame of " << id << " at " << t;
    return {};
  }
  std::vector<std::string> Said() {
    std::lock_guard lock(mu);
    return said;
  }

  replay::Recording recording;
  std::shared_ptr<ReplayPlayer> player;
  std::mutex mu;
  std::vector<std::string> said;
};

// At every speed a distribution shows once the replay's time reaches it, never a tick
// before; the playfields are the recorded ones cell by cell.
TEST_F(ReplayFixture, ShowsEachDistributionAtItsTimeAtEverySpeed) {
  Load();
  EXPECT_EQ(Cells(1), Recorded(1, 0));
  EXPECT_EQ(Cells(2), Recorded(2, 0));
  for (std::size_t s = 0; s < kReplaySpeeds.size(); ++s) {
    const double speed = kReplaySpeeds[s];
    SCOPED_TRACE(::testing::PrintToString(speed));
    auto rec = recording;
    player = ReplayPlayer::Make(rec, clock, nullptr, nullptr);
    player->Start();
    while (player->Speed() < speed) player->Faster();
    while (player->Speed() > speed) player->Slower();
    ASSERT_EQ(player->Speed(), speed);
    int ticked = 0;
    for (std::int64_t t : {850, 1700}) {
      // Ticks of real time from the start needed to reach t.
      const auto ticks = static_cast<int>(std::ceil(static_cast<double>(t) / (50 * speed)));
      clock->Advance(kReplayTick * (ticks - 1 - ticked));
      EXPECT_NE(Cells(1), Recorded(1, t)) << "a tick early at " << t;
      clock->Advance(kReplayTick);
      ticked = ticks;
      EXPECT_EQ(Cells(1), Recorded(1, t)) << t;
      EXPECT_EQ(Cells(2), Recorded(2, t)) << t;
    }
    player->Stop();
  }
}

TEST_F(ReplayFixture, PauseStepAndJumps) {
  Load();
  player->TogglePause();
  clock->Advance(std::chrono::seconds(5));
  EXPECT_EQ(player->Position(), 0);
  EXPECT_EQ(Cells(1), Recorded(1, 0));
  EXPECT_EQ(player->Status(), "Replay 0:00 / 0:02 at 1x, paused");

  player->Step();
  EXPECT_TRUE(player->Paused());
  EXPECT_EQ(player->Position(), 850);
  EXPECT_EQ(Cells(2), Recorded(2, 850));
  // The next garbage: the line is told, the playfields are those of its time.
  EXPECT_TRUE(player->NextGarbage());
  EXPECT_EQ(player->Position(), 1700);
  EXPECT_THAT(Said(), Contains("ada sent 2 rows to bob"));
  EXPECT_EQ(Cells(1), Recorded(1, 1700));
  EXPECT_FALSE(player->NextGarbage());
  // ada cleared at 850 and 1700, bob never: no clear follows.
  EXPECT_FALSE(player->NextClear());
  EXPECT_EQ(player->Position(), 1700);

  // Playing on to the end: the figures, winner first.
  player->TogglePause();
  clock->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(player->Ended());
  EXPECT_THAT(player->FinalFigures(),
              ElementsAre("Winner: ada", "bob: garbage sent 0, received 2, lines cleared 0",
                          "ada: garbage sent 2, received 0, lines cleared 2"));
  EXPECT_THAT(Said(), Contains("ada: garbage sent 2, received 0, lines cleared 2"));
}

TEST_F(ReplayFixture, NextClearJumpsToTheFirstPlayfieldWithMoreLines) {
  Load();
  player->TogglePause();
  EXPECT_TRUE(player->NextClear());
  EXPECT_EQ(player->Position(), 850);  // ada: 1 line at 850
  EXPECT_TRUE(player->NextClear());
  EXPECT_EQ(player->Position(), 1700);
  EXPECT_TRUE(player->Paused());
}

// A client that does not count its lines still shows its clears: fewer filled cells.
TEST_F(ReplayFixture, NextClearSeesCellsTakenAway) {
  using replay::testing::Playfield;
  using replay::testing::UpdateOf;
  std::string text = replay::HeaderLine(replay::testing::SampleHeader());
  // bob: 5 cells, 7 (a piece landed), 2 (a clear), uncounted; ada unchanged.
  const int bob[] = {5, 7, 2};
  for (int i = 0; i < 3; ++i) {
    auto b = Playfield("bob", bob[i]);
    b->LinesCleared = 0;
    auto a = Playfield("ada", 0);
    replay::AppendUpdateLine(text, 850 * (i + 1), UpdateOf({a, b}));
  }
  text += replay::EndLine(replay::testing::SampleEnd());
  auto rec = replay::ParseRecording(text);
  ASSERT_TRUE(rec) << rec.error().message;
  player = ReplayPlayer::Make(*rec, clock, nullptr, nullptr);
  player->Start();
  player->TogglePause();
  EXPECT_TRUE(player->NextClear());
  EXPECT_EQ(player->Position(), 2550);
  EXPECT_FALSE(player->NextClear());
}

TEST_F(ReplayFixture, KeysDriveThePlayer) {
  Load();
  struct Case {
    term::KeyEvent key;
    bool handled;
    double speed;
    bool paused;
    std::int64_t position;
  };
  const auto rune = [](char32_t c, term::ModMask m = term::kModNone) {
    return term::KeyEvent{.key = term::kKeyRune, .rune = c, .mods = m};
  };
  const Case cases[] = {
      {rune(U'+'), true, 2, false, 0},
      {rune(U'+', term::kModShift), true, 4, false, 0},
      {rune(U'='), true, 8, false, 0},
      {rune(U'+'), true, 8, false, 0},  // the fastest
      {rune(U'-'), true, 4, false, 0},
      {rune(U' '), true, 4, true, 0},
      {rune(U'p'), true, 4, false, 0},
      {rune(U'n'), true, 4, true, 850},
      {term::KeyEvent{.key = term::kKeyRight}, true, 4, true, 1700},
      {rune(U'x'), false, 4, true, 1700},
      {rune(U'c', term::kModCtrl), false, 4, true, 1700},
      {term::KeyEvent{.key = term::kKeyRune, .rune = U'n', .kind = term::KeyKind::kRelease}, false,
       4, true, 1700},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandleReplayKey(*player, c.key), c.handled) << static_cast<int>(c.key.rune);
    EXPECT_EQ(player->Speed(), c.speed) << static_cast<int>(c.key.rune);
    EXPECT_EQ(player->Paused(), c.paused) << static_cast<int>(c.key.rune);
    EXPECT_EQ(player->Position(), c.position) << static_cast<int>(c.key.rune);
  }
}

// On the normal game screen: the first player's playfield as the own one, the other beside
// it with its name, as they stand at the replay's time.
TEST_F(ReplayFixture, PlaysOnTheGameScreen) {
  Open(120, 50);
  Load();
  state.SetJoinedGame(player->Game());
  player->TogglePause();
  player->Step();
  player->Step();
  gui->game_screen->Render(~0u);
  Frame();
  const std::string shown = screen->ShownString();
  EXPECT_NE(shown.find("bob"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ada"), std::string::npos) << shown;
}

}  // namespace
}  // namespace quadrel::client
