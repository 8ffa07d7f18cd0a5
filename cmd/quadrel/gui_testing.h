#pragma once
// Test helpers for the client's screens: every screen on a memory screen, driven in virtual
// time, and a client-side game to show on the game screen.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/gui.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/game/game.h"
#include "toolkit/markup.h"
#include "toolkit/term/memory_screen.h"

namespace quadrel::client::testing {

// A client with its screens on an in-memory terminal, driven in virtual time.
class GuiFixture : public ::testing::Test {
 protected:
  void Open(int width, int height, int fixed_scale = 0, bool skip_title = true) {
    screen = std::make_shared<term::MemoryScreen>(width, height);
    if (fixed_scale > 0) {
      state.SetFixedScale(true);
      state.SetScale(fixed_scale);
    }
    auto made = initGUI(state, skip_title, GuiEnv{.clock = clock, .screen = screen});
    ASSERT_TRUE(made.has_value());
    gui = *made;
    ASSERT_TRUE(gui->app->Start());
    Frame();
  }
  // Lets the frame limit pass and handles everything queued.
  void Frame() {
    gui->app->Pump();
    clock->Advance(toolkit::Application::kFrameInterval);
    gui->app->Pump();
  }
  // A started client-side game: the local player 1 ("me") and opponents by identifier.
  std::shared_ptr<game::Game> Join(const std::vector<int>& opponents) {
    auto made = game::NewGame(
        4, [](const game::GameCommandAny&) {}, state.MessageSink(), state.DrawSink(), clock);
    EXPECT_TRUE(made.has_value());
    auto g = *made;
    {
      std::lock_guard lock(*g);
      g->LocalPlayer = 1;
    }
    game::GameCommandUpdateGame update{.Players = {{1, "me"}}};
    for (int id : opponents) update.Players[id] = fmt::format("p{}", id);
    g->processUpdateGame(update);
    g->Start(4242);
    state.SetJoinedGame(g);
    return g;
  }
  std::shared_ptr<mino::Matrix> Field(const std::shared_ptr<game::Game>& g, int id) {
    std::lock_guard lock(*g);
    return g->Players.at(id)->Matrix;
  }
  // The screen column at which text first shows in row y of the last flush; -1 if nowhere.
  int ColumnOf(int y, std::string_view text) const {
    std::string row = Shown(y);
    std::size_t at = row.find(text);
    return at == std::string::npos ? -1 : toolkit::PlainWidth(std::string_view(row).substr(0, at));
  }
  // What the terminal shows (the last flush), one row.
  std::string Shown(int y) const {
    std::string all = screen->ShownString();
    std::size_t start = 0;
    for (int i = 0; i < y; ++i) start = all.find('\n', start) + 1;
    return all.substr(start, all.find('\n', start) - start);
  }

  ClientState state;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<term::MemoryScreen> screen;
  std::shared_ptr<Gui> gui;
};

}  // namespace quadrel::client::testing
