#include "cmd/quadrel/program.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/fault.h"
#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/join_loop.h"
#include "cmd/quadrel/options.h"
#include "cmd/quadrel/replay_program.h"
#include "cmd/quadrel/shutdown.h"
#include "cmd/quadrel/title.h"
#include "keybinding/table.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/debug/debug_server.h"
#include "pkg/game/game.h"
#include "toolkit/application.h"
#include "toolkit/term/restore.h"
#include "toolkit/term/terminal_screen.h"

namespace quadrel::client {

namespace {

void ProgramWrite(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ProgramPrintLine(std::string_view line) { ProgramWrite(2, std::string(line) + "\n"); }

[[noreturn]] void ProgramExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The screen the terminal application runs on, for the question whether it reports releases.
class ScreenRef {
 public:
  void Set(const std::shared_ptr<term::Screen>& s) {
    std::lock_guard lock(mu_);
    screen_ = s;
  }
  bool Releases() const {
    std::lock_guard lock(mu_);
    auto s = screen_.lock();
    return s && s->KeyEvents() == term::KeyEventSupport::kActive;
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<term::Screen> screen_;
};

std::shared_ptr<term::Screen> MakeTerminalScreen(ScreenRef& ref, const ClientState& state) {
  term::TerminalOptions options;
  options.key_events = true;  // press, repeat and release where the terminal has them
  // Nothing may write over the screen: what the program or a library writes to standard error
  // meanwhile (a peer's unknown command, say) is shown in the message view.
  options.standard_error = [&state](std::string_view line) { state.LogMessage(std::string(line)); };
  auto screen = std::shared_ptr<term::Screen>(term::NewTerminalScreen(options));
  ref.Set(screen);
  return screen;
}

// The main task. noexcept on purpose: see fault.h.
int RunMain(std::string_view program, std::span<const std::string_view> args) noexcept {
  // A stack overflow on any of our threads must still restore the terminal.
  term::EnsureSignalStack();
  auto parsed = ParseOptions(program, args);
  if (!parsed) {
    ProgramWrite(parsed.error().to_stdout ? 1 : 2, parsed.error().text);
    return parsed.error().status;
  }
  Options options = *parsed;
  // The recording is read first: what is wrong with it is said even without a terminal.
  if (!options.replay.empty()) return RunReplay(options.replay, options.scale, ProgramPrintLine);
  if (!::isatty(STDOUT_FILENO)) {
    ProgramPrintLine("failed to start quadrel: non-interactive terminals are not supported");
    return 1;
  }

  ClientState state;
  if (options.scale > 0) {
    state.SetFixedScale(true);
    state.SetScale(std::min(options.scale, 3));
  }
  state.SetLogLevel(LogLevel(options));
  if (options.config.empty()) options.config = defaultConfigPath();
  state.SetConfigPath(options.config);

  std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is a failed write
  // Over the file size limit a write fails (EFBIG) instead of killing the client with the
  // terminal raw and the configuration's temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto clock = clock::NewAsioClock(io);

  std::unique_ptr<game::DebugServer> debug;
  if (!options.debug_address.empty()) {
    game::DebugServerOptions debug_options;
    debug_options.address = options.debug_address;
    // Said before the screen starts, so standard error is still seen.
    debug_options.log = [](std::string line) { ProgramPrintLine(line); };
    debug_options.figures = [&state] {
      std::vector<game::DebugFigure> figures{
          {"joined", state.Joined() ? "true" : "false"},
          {"practice", state.PracticeServer() ? "true" : "false"}};
      if (auto g = state.JoinedGame()) {
        std::lock_guard lock(*g);
        figures.push_back({"players", std::to_string(g->Players.size())});
      }
      return figures;
    };
    auto started = game::DebugServer::Start(std::move(debug_options));
    if (!started) {
      ProgramPrintLine(started.error().What());
      return 1;
    }
    debug = std::move(*started);
  }

  auto config = std::make_shared<AppConfig>();
  auto config_file = std::make_shared<ConfigFile>(options.config);
  if (auto read = config_file->Read(*config); !read) {
    ProgramPrintLine("failed to read configuration file: " + read.error().What());
    return 1;
  }
  state.SetConfig(config);
  state.SetConfigStore(config_file);
  state.SetKeyBindings(std::make_shared<keybinding::Configuration>());
  auto screen_ref = std::make_shared<ScreenRef>();
  auto held = std::make_shared<HeldKeyInput>();
  held->strand = clock->MakeStrand();
  held->releases = [screen_ref] { return screen_ref->Releases(); };
  held->settings = HeldKeySettingsFrom(*config);
  InstallActionHandlers(state, held);
  state.SetHeldKeys(held);
  // The handlers and bindings (kept by the state, which outlives io) hold the held keys' strand
  // of io: they let go of it before io goes, on every return from here.
  struct ReleaseStrand {
    ClientState& state;
    std::shared_ptr<HeldKeyInput> held;
    ~ReleaseStrand() {
      state.SetKeyBindings(nullptr);
      state.ActionHandlers().clear();
      state.SetHeldKeys(nullptr);
      held->strand.reset();
    }
  } release_strand{state, held};
  if (auto bound = setKeyBinds(*config, *state.KeyBindings(), state.ActionHandlers()); !bound) {
    ProgramPrintLine("failed to set keybinds: " + bound.error().What());
    return 1;
  }
  if (!options.nick.empty())
    state.SetNickname(game::Nickname(options.nick));
  else if (!config->Name.empty())
    state.SetNickname(game::Nickname(config->Name));
  // --nick names this run; it is saved only into a file without a name (a first start, or a
  // file the SSH front end has just made for a player).
  if (!options.nick.empty() && config->Name.empty()) config->Name = state.Nickname();
  state.SetCustomMatrix(options.matrix);

  ShutdownEnv shutdown;
  shutdown.save_config = [&state, config, config_file]() -> std::expected<void, Error> {
    auto written = config_file->Write(*config, state.Nickname());
    if (!written) return std::unexpected(written.error());
    if (!written->notice.empty()) ProgramPrintLine("warning: " + written->notice);
    return {};
  };
  shutdown.print = ProgramPrintLine;
  SetFaultContext(&state, shutdown.save_config);

  // Before the screen starts, so that the terminal layer leaves these signals to us.
  auto signals = WatchSignals(io, state);
  std::thread io_thread([&io] {
    term::EnsureSignalStack();
    io.run();
  });

  // initGUI registers the key handler (input.h) with the screens' hooks; both are in place
  // before the application's thread starts.
  GuiEnv gui_env;
  gui_env.clock = clock;
  gui_env.factory = [screen_ref, &state] {
    return std::expected<std::shared_ptr<term::Screen>, Error>(
        MakeTerminalScreen(*screen_ref, state));
  };
  gui_env.scale = state.Scale();
  // --game: the game screen shows the join under way; otherwise the title (or, with
  // --connect, that server's game list).
  auto made = initGUI(state, options.game.has_value(), gui_env);
  if (!made) {
    // The screens' one failure (the title's shapes) carries its own full message.
    ProgramPrintLine(made.error().What());
    return 1;
  }
  std::shared_ptr<Gui> gui = *made;
  // A connection's own log lines (a peer's unknown command) go to the message view: standard
  // error is under the screen.
  game::ConnSettings conn_settings;
  conn_settings.log = [&state](std::string_view line) { state.LogMessage(std::string(line)); };
  gui->game_list->SetFetchEnv({.io = &io, .clock = clock, .conn_settings = conn_settings});
  shutdown.stop_application = [app = gui->app] { app->Stop(); };

  std::thread app_thread([&state, &shutdown, app = gui->app] {
    if (auto ran = app->Run(); !ran) {
      // The terminal gave out: the end that saves the configuration, then the message.
      if (PrepareFatalExit(state, shutdown)) {
        ProgramPrintLine("failed to run application: " + ran.error().What());
        ProgramExit(1);
      }
      return;
    }
    state.RequestShutdown();
  });

  const bool named_server = !options.connect.empty();
  if (named_server)
    options.server = options.connect;
  else
    options.connect = options.server;
  state.SetServerAddress(options.server);
  if (options.watch) state.SetWatchMode(true);
  if (options.game) {
    state.RequestJoin({.game_id = *options.game, .watch = options.watch});
  } else if (named_server || options.watch) {
    // Straight to the list, once the server's address is known.
    gui->app->QueueUpdateDraw(
        [gui, named_server] { gui->game_list->Open(/*remember=*/named_server); });
  }

  std::thread shutdown_thread([&state, &shutdown] {
    term::EnsureSignalStack();
    RunShutdownTask(state, shutdown, [](int status) { ProgramExit(status); });
  });

  JoinEnv env;
  env.io = &io;
  env.clock = clock;
  env.conn_settings = conn_settings;
  env.bots = options.bots;
  env.bot_level = bot::ParseLevel(options.bot_level).value_or(bot::Level::kNormal);
  // Widgets change on the application's thread only.
  env.set_title_visible = [gui](bool visible) {
    gui->app->QueueUpdateDraw([gui, visible] { setTitleVisible(*gui, visible); });
  };
  env.show_lobby = [gui](const LobbyReturn& where) {
    gui->app->QueueUpdateDraw([gui, where] { ReturnToLobby(*gui, where); });
  };
  // Nothing closes the queue and no join ends the client: only the shutdown task does.
  RunJoinLoop(state, env);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  (void)io_thread;
  (void)app_thread;
  (void)shutdown_thread;
}

}  // namespace

int Run(std::string_view program, std::span<const std::string_view> args) {
  InstallFaultCatcher();
  return RunMain(program, args);
}

}  // namespace quadrel::client
