/*
 * Runs a replay as a complete program, from reading the recording to the exit status. The
 * application loop has the calling thread, while a second thread runs the io_context that serves
 * the clock and the signals. ShowReplay joins the player to the screen and takes over the
 * keyboard; once the loop returns, the player is stopped and the io thread joined before the
 * objects they use go away.
 */
#include "cmd/quadrel/replay_program.h"

#include <unistd.h>

#include <csignal>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/gui.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/replay/reader.h"
#include "toolkit/application.h"
#include "toolkit/term/terminal_screen.h"

namespace quadrel::client {

std::shared_ptr<ReplayPlayer> ShowReplay(Gui& gui, ClientState& state,
                                         replay::Recording recording) {
  std::string players;
  for (const auto& p : recording.header.players) {
    if (!players.empty()) players += ", ";
    players += p.name;
  }
  // Put together here because the recording is moved into the player below.
  const std::string about =
      fmt::format("Recorded match of game {} \"{}\", started {}: {}", recording.header.game,
                  recording.header.name, recording.header.started, players);
  GameScreen* screen = gui.game_screen.get();
  // The sink keeps a plain pointer to the screen, so gui must outlive the player's messages.
  auto player = ReplayPlayer::Make(
      std::move(recording), gui.clock, [screen](std::string line) { screen->logMessage(line); },
      state.DrawSink());
  screen->logMessage(about);
  screen->logMessage(std::string(kReplayHelp));
  state.SetJoinedGame(player->Game());
  std::weak_ptr<ReplayPlayer> weak = player;
  auto app = gui.app;
  gui.app->SetInputCapture([weak, app](const term::KeyEvent& key) -> std::optional<term::KeyEvent> {
    auto p = weak.lock();
    if (!p) return std::nullopt;
    // Quitting is checked first; q counts without modifiers only, Esc and Ctrl+C with any.
    if (key.kind != term::KeyKind::kRelease &&
        (key.key == term::kKeyEsc || key.key == term::kKeyCtrlC ||
         (key.key == term::kKeyRune && key.rune == U'q' && key.mods == term::kModNone))) {
      app->Stop();
      return std::nullopt;
    }
    HandleReplayKey(*p, key);
    // The game's keys have nothing to move here.
    return std::nullopt;
  });
  // Started after the two lines above, so that anything the replay reports at time 0 follows them.
  player->Start();
  gui.redraw->Request(event::DrawObject::DrawAll);
  return player;
}

int RunReplay(const std::string& path, int scale,
              const std::function<void(std::string_view)>& print) {
  auto recording = replay::ReadRecordingFile(path);
  if (!recording) {
    print("failed to read recording: " + recording.error().What());
    return 1;
  }
  // Checked before initGUI, so the message goes out before any screen exists.
  if (!::isatty(STDOUT_FILENO)) {
    print("failed to start quadrel: non-interactive terminals are not supported");
    return 1;
  }
  boost::asio::io_context io;
  // Keeps io.run from returning while nothing is scheduled.
  auto work = boost::asio::make_work_guard(io);
  auto clock = clock::NewAsioClock(io);
  ClientState state;
  if (scale > 0) {
    state.SetFixedScale(true);
    // A scale of 5 becomes 3; 0 or less leaves the state's own scale.
    state.SetScale(std::min(scale, 3));
  }
  GuiEnv env;
  env.clock = clock;
  env.factory = [] {
    term::TerminalOptions options;
    return std::expected<std::shared_ptr<term::Screen>, Error>(
        std::shared_ptr<term::Screen>(term::NewTerminalScreen(options)));
  };
  env.scale = state.Scale();
  auto made = initGUI(state, true, env);
  if (!made) {
    print(made.error().What());
    return 1;
  }
  std::shared_ptr<Gui> gui = *made;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([app = gui->app](const boost::system::error_code& ec, int) {
    // The cancel at shutdown also completes this wait, with an error, and must not count as a
    // signal.
    if (!ec) app->Stop();
  });
  std::thread io_thread([&io] { io.run(); });
  auto player = ShowReplay(*gui, state, std::move(*recording));
  auto ran = gui->app->Run();
  player->Stop();
  state.SetJoinedGame(nullptr);
  signals.cancel();
  work.reset();
  // Makes run return even with timers pending, so that the join cannot hang on them.
  io.stop();
  io_thread.join();
  if (!ran) {
    print("failed to run application: " + ran.error().What());
    return 1;
  }
  return 0;
}

}  // namespace quadrel::client
