/*
 * Runs the client's screens without a terminal and plays the server for game list requests. SetUp
 * joins a ClientState, a manual clock and a memory screen into a Gui, in an order where later
 * steps need earlier ones; tests then post keys and read labels, focus, recorded actions and
 * queued joins. Press pumps the app before it returns, so a test can check the result on its next
 * line. ListServer works on its own thread and hands the request line over under a mutex and a
 * condition variable.
 */
#pragma once
// Test helpers for the title screens: the client's screens on a memory screen driven by keys,
// and a scripted server for game list fetches.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/game_settings.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/new_game.h"
#include "cmd/quadrel/player_settings.h"
#include "cmd/quadrel/title.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/title_menu.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/net/net_testing.h"
#include "toolkit/term/memory_screen.h"

namespace quadrel::client::testing {

using namespace std::chrono_literals;
using term::KeyEvent;

// A key with a code below 128 carries that code as its character too (Tab 9, Enter 13, Esc 27);
// the others carry 0.
inline const KeyEvent kTab{term::kKeyTab, 9, 0};
inline const KeyEvent kBacktab{term::kKeyBacktab, 0, 0};
inline const KeyEvent kEnter{term::kKeyEnter, 13, 0};
inline const KeyEvent kEsc{term::kKeyEsc, 27, 0};
inline const KeyEvent kDown{term::kKeyDown, 0, 0};
inline const KeyEvent kUp{term::kKeyUp, 0, 0};
inline KeyEvent Rune(char32_t r) { return {term::kKeyRune, r, 0}; }

// The client's screens on an 80x24 memory screen and a manual clock, driven by keys through
// the client's own key handler; the action handlers record what they were asked to do.
struct TitleFixture : ::testing::Test {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<term::MemoryScreen> screen = std::make_shared<term::MemoryScreen>(80, 24);
  ClientState state;
  std::shared_ptr<Gui> gui;
  std::vector<std::string> actions;

  void SetUp() override {
    state.SetKeyBindings(std::make_shared<keybinding::Configuration>());
    // The handlers must be in place before setKeyBinds, which is handed them together with the
    // config and the bindings.
    for (auto a : event::PieceActions) {
      std::string action(a);
      state.ActionHandlers()[action] = [this, action](const KeyEvent&) -> std::optional<KeyEvent> {
        actions.push_back(action);
        return std::nullopt;
      };
    }
    auto config = std::make_shared<AppConfig>();
    ASSERT_TRUE(setKeyBinds(*config, *state.KeyBindings(), state.ActionHandlers()).has_value());
    state.SetConfig(config);

    GuiEnv env;
    env.clock = clk;
    env.screen = screen;
    auto made = initGUI(state, false, env);
    ASSERT_TRUE(made.has_value()) << made.error().What();
    gui = *made;
    ASSERT_TRUE(gui->app->Start().has_value());
    updateTitle(*gui);
    Pump();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a failed assertion in SetUp, when gui may still be
    // null.
    if (gui) {
      gui->backdrop->StopTask();
      gui->app->Stop();
    }
  }
  void Pump() { gui->app->Pump(); }
  void Press(const KeyEvent& k) {
    gui->app->PostEvent(term::Event(k));
    Pump();
  }
  // Pumps after each key, so that one key's effect is in place before the next is posted.
  void Press(std::initializer_list<KeyEvent> keys) {
    for (const auto& k : keys) Press(k);
  }
  TitleMenu& Menu() { return *gui->title_menu; }
  toolkit::PrimitivePtr Focus() { return gui->app->GetFocus(); }
  std::vector<std::string> MenuLabels() {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < kMenuItems; ++i) labels.push_back(Menu().Button(i)->GetLabel());
    return labels;
  }
  std::vector<std::string> GameListLabels() {
    const GameListScreen& list = *gui->game_list;
    return {list.Button(0)->GetLabel(), list.Button(1)->GetLabel(), list.Button(2)->GetLabel()};
  }
  // Empties the queue: a second call returns just the joins queued since the first.
  std::vector<JoinRequest> Joins() {
    std::vector<JoinRequest> out;
    while (state.QueuedJoins() > 0) out.push_back(*state.NextJoin());
    return out;
  }
};

// A server that takes one connection on a Unix socket and answers the first line read with
// the scripted lines (then keeps or closes the stream).
class ListServer {
 public:
  // The socket listens before the constructor returns, so a client can connect even if Serve has
  // not reached accept yet. The thread starts in the body because mu_, cv_, request_ and done_ are
  // declared after thread_ and do not exist yet while the initialiser list reaches it.
  ListServer(std::vector<std::string> answer, bool close_after)
      : path_(dir_.Path("list.sock")), answer_(std::move(answer)), close_after_(close_after) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ListServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      // Set under the lock, so that Serve cannot find done_ false and then miss the notification
      // before it sleeps.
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
    // Read byte by byte up to the newline, which is not kept; if the stream ends early, what came
    // so far is the request.
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
    {
      std::lock_guard lock(mu_);
      request_ = got;
    }
    cv_.notify_all();
    // Written as they stand: no newline is added, so a scripted line has to bring its own.
    for (const auto& line : answer_) (void)!::write(fd, line.data(), line.size());
    if (!close_after_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return done_; });
    }
    ::close(fd);
  }

  // Declared before path_, whose initialiser uses it.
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

}  // namespace quadrel::client::testing
