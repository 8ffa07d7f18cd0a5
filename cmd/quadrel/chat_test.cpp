/*
 * Checks the chat line against a game object driven by a manual clock, and paging against a bare
 * TextView. The fixture records what the game sends and what the client logs in two lists. Line
 * feeds in one line and runs the work that is due; Out and Logged then hand over their list and
 * leave it empty, so a check sees only what came since the last call. Tests that do not call Join
 * cover the client without a game.
 */
#include "cmd/quadrel/chat.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/game/game.h"
#include "pkg/net/net_testing.h"
#include "pkg/wire/command.h"
#include "toolkit/text_view.h"

namespace quadrel::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A joined client game (local player 2, "alice") whose commands to the server are recorded
// as "Kind" or "Kind:text".
class ChatTest : public ::testing::Test {
 protected:
  ChatTest() {
    state_.SetMessageSink([this](std::string line) {
      std::lock_guard lock(mu_);
      logged_.push_back(std::move(line));
    });
  }
  // Timers stop while the members still exist: out_ and mu_, which the game's command callback
  // uses, are declared after game_ and so are destroyed before it.
  ~ChatTest() override {
    if (game_) game_->StopTimers();
  }

  void Join() {
    game_ = *game::NewGame(
        4,
        [this](const game::GameCommandAny& c) {
          std::string d = game::String(game::CommandOf(c));
          if (auto* m = std::get_if<game::GameCommandMessage>(&c)) d += ":" + m->Message;
          if (auto* n = std::get_if<game::GameCommandNickname>(&c)) d += ":" + n->Nickname;
          std::lock_guard lock(mu_);
          out_.push_back(d);
        },
        nullptr, nullptr, clk_);
    {
      std::lock_guard lock(*game_);
      game_->LocalPlayer = 2;
    }
    game_->processUpdateGame({.Players = {{1, "bob"}, {2, "alice"}}});
    game_->Start(4242);
    clk_->RunDue();
    state_.SetJoinedGame(game_);
  }
  void Line(std::string_view line) {
    HandleChatLine(state_, chat_, line);
    clk_->RunDue();
  }
  std::vector<std::string> Out() {
    std::lock_guard lock(mu_);
    return std::exchange(out_, {});
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return std::exchange(logged_, {});
  }
  std::string LocalName() {
    std::lock_guard lock(*game_);
    return game_->Players.at(2)->Name;
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  ClientState state_;
  ChatState chat_;
  std::shared_ptr<game::Game> game_;
  std::mutex mu_;
  std::vector<std::string> out_, logged_;
};

TEST_F(ChatTest, LinesAndCommandsInAGame) {
  Join();
  // Drops whatever joining recorded, so the first case starts from an empty list.
  Out();
  struct Case {
    std::string line;
    std::vector<std::string> out;
    std::vector<std::string> logged;
  };
  // "/nick " has exactly 6 bytes and a rename needs more, so nothing is sent. "/stats please"
  // matches by its prefix and the rest is ignored, while "/unknown" matches no prefix and goes out
  // as chat.
  const std::vector<Case> cases = {
      {"hello there ", {"Message:hello there "}, {}},
      {"/NICK B o?b", {"Nickname:Bo?b"}, {}},  // cleaned; the shown name waits for the server
      {"/nick", {}, {}},
      {"/nick ", {}, {}},
      {"/nickBob", {"Nickname:ob"}, {}},  // from the seventh byte on, as typed
      {"/Ping", {"Ping"}, {}},
      {"/stats please", {"Stats"}, {}},
      {"/version", {}, {"quadrel version 0.1.6"}},
      {"   ", {}, {}},
      {"", {}, {}},
      {"/unknown", {"Message:/unknown"}, {}},
  };
  for (const auto& c : cases) {
    Line(c.line);
    EXPECT_EQ(Out(), c.out) << c.line;
    EXPECT_EQ(Logged(), c.logged) << c.line;
    // Holds after the rename cases too, because ChatRename puts the old name back once the action
    // has been processed.
    EXPECT_EQ(LocalName(), "alice") << c.line;
  }
}

TEST_F(ChatTest, WithoutAGameOnlyVersionAndTheRefusalAreShown) {
  struct Case {
    std::string line;
    std::vector<std::string> logged;
  };
  // Without a game, a rename, ping or statistics request does nothing and logs nothing; only plain
  // text is answered with the refusal.
  const Case cases[] = {
      {"hello", {"Message not sent - not currently connected to any game"}},
      {"/nick Bob", {}},
      {"/ping", {}},
      {"/stats", {}},
      {"/VERSION", {"quadrel version 0.1.6"}},
  };
  for (const auto& c : cases) {
    Line(c.line);
    EXPECT_EQ(Logged(), c.logged) << c.line;
  }
}

TEST_F(ChatTest, CpuStartsAndStopsAProfileAndAFailureOnlyReports) {
  game::testing::TempDir dir;
  // Profiles are written in the working directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path(""));
  // Restores the working directory even when an ASSERT leaves the test early. It is declared after
  // dir and so destroyed first, which moves the process out of the directory before dir goes.
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{cwd};

  Line("/cpu");
  Line("/cpu    ");
  EXPECT_THAT(Logged(),
              ElementsAre("Profile name must be specified", "Profile name must be specified"));
  // A path never names the file: it could reach any file the account can write.
  for (const std::string& name : {dir.Path("x.prof"), std::string("../x.prof"), std::string(".."),
                                  std::string("sub/x.prof")}) {
    Line("/cpu " + name);
    EXPECT_THAT(Logged(), ElementsAre("Profile name must be a file name in the working directory"))
        << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("x.prof")));
  // The link dangles: an open that followed it with O_CREAT would create "target", so the absence
  // of that file below shows that the link was not followed.
  std::filesystem::create_symlink(dir.Path("target"), dir.Path("link.prof"));
  Line("/cpu link.prof");
  auto failed = Logged();
  ASSERT_EQ(failed.size(), 1u);
  // Only the start is compared, since the rest holds the system's error text.
  EXPECT_THAT(failed[0], ::testing::StartsWith("Failed to profile CPU usage: "));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("target")));
  EXPECT_TRUE(chat_.profile.empty());

  Line("/cpu  out.prof ");
  EXPECT_THAT(Logged(), ElementsAre("Started profiling CPU usage as out.prof"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("out.prof")));
  // While a profile runs, the text after /cpu is not read, so any name stops it.
  Line("/cpu anything");
  EXPECT_THAT(Logged(), ElementsAre("Stopped profiling CPU usage"));
  EXPECT_TRUE(chat_.profile.empty());
}

TEST(PagingTest, StepAndBounds) {
  EXPECT_EQ(PageStep(10), 8);
  EXPECT_EQ(PageStep(4), 2);
  EXPECT_EQ(PageStep(3), 3);
  EXPECT_EQ(PageStep(1), 1);

  struct Case {
    int height;
    int from;
    bool up;
    int want;
  };
  // With height 10 the step is 8: 20 goes up to 12, and 5 would reach -3 but stops at 0. With
  // height 3 the step is the whole height, so 7 goes up to 4.
  const Case cases[] = {
      {10, 20, true, 12}, {10, 5, true, 0}, {10, 0, false, 8}, {3, 0, false, 3}, {3, 7, true, 4},
  };
  for (const auto& c : cases) {
    toolkit::TextView view;
    // Starts at column 3 so that the expected column 0 shows that paging also resets the sideways
    // scroll.
    view.ScrollTo(c.from, 3);
    ASSERT_TRUE(PageMessages(view, c.height, c.up));
    EXPECT_EQ(view.GetScrollOffset(), std::make_pair(c.want, 0)) << c.height << " " << c.from;
  }
  toolkit::TextView fixed;
  fixed.SetScrollable(false);
  EXPECT_FALSE(PageMessages(fixed, 10, true));
}

}  // namespace
}  // namespace quadrel::client
