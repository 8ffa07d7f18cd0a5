#include "cmd/quadrel/program.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/fault.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/join_loop.h"
#include "cmd/quadrel/options.h"
#include "cmd/quadrel/shutdown.h"
#include "keybinding/table.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/game/debug_server.h"
#include "pkg/game/game.h"
#include "toolkit/application.h"
#include "toolkit/term/restore.h"
#include "toolkit/term/terminal_screen.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

namespace {

void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PrintLine(std::string_view line) { WriteFd(2, std::string(line) + "\n"); }

[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Placeholder screens until the full layout is wired in: a scrolling message view that takes
// the game's and the client's lines, with the client's key handler in front.
struct Screens {
  std::shared_ptr<toolkit::Application> app;
  std::shared_ptr<toolkit::TextView> messages;
};

Screens MakeScreens(ClientState& state, const std::shared_ptr<clock::Clock>& clock) {
  Screens s;
  s.app = std::make_shared<toolkit::Application>(
      clock, []() -> std::expected<std::shared_ptr<term::Screen>, Error> {
        return std::shared_ptr<term::Screen>(term::NewTerminalScreen());
      });
  s.messages = std::make_shared<toolkit::TextView>();
  s.messages->SetScrollable(true).SetWrap(true);
  s.app->SetRoot(s.messages, true);
  std::weak_ptr<toolkit::Application> app = s.app;
  std::weak_ptr<toolkit::TextView> view = s.messages;
  auto first = std::make_shared<std::atomic<bool>>(true);
  state.SetMessageSink([app, view, first](std::string line) {
    auto v = view.lock();
    if (!v) return;
    v->Write(first->exchange(false) ? line : "\n" + line);
    if (auto a = app.lock()) a->Draw();
  });
  InputHooks hooks;
  auto table = state.KeyBindings();
  hooks.bindings = [table](const term::KeyEvent& ev) { return table->Capture(ev); };
  hooks.message_view = [view] { return view.lock().get(); };
  hooks.log_height = [view] {
    auto v = view.lock();
    return v ? std::max(1, v->GetRect().height) : 1;
  };
  s.app->SetInputCapture(MakeKeyHandler(state, std::move(hooks)));
  return s;
}

// The main task. noexcept on purpose: see fault.h.
int RunMain(std::string_view program, std::span<const std::string_view> args) noexcept {
  auto parsed = ParseOptions(program, args);
  if (!parsed) {
    WriteFd(parsed.error().to_stdout ? 1 : 2, parsed.error().text);
    return parsed.error().status;
  }
  Options options = *parsed;
  if (!::isatty(STDOUT_FILENO)) {
    PrintLine("failed to start quadrel: non-interactive terminals are not supported");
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
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto clock = clock::NewAsioClock(io);

  std::unique_ptr<game::DebugServer> debug;
  if (!options.debug_address.empty()) {
    game::DebugServerOptions debug_options;
    debug_options.address = options.debug_address;
    debug_options.log = [&state](std::string line) { state.LogMessage(std::move(line)); };
    debug_options.figures = [&state] {
      std::vector<game::DebugFigure> figures{{"joined", state.Joined() ? "true" : "false"},
                                             {"practice", state.PracticeServer() ? "true" : "false"}};
      if (auto g = state.JoinedGame()) {
        std::lock_guard lock(*g);
        figures.push_back({"players", std::to_string(g->Players.size())});
      }
      return figures;
    };
    auto started = game::DebugServer::Start(std::move(debug_options));
    if (!started) {
      PrintLine(started.error().What());
      return 1;
    }
    debug = std::move(*started);
  }

  auto config = std::make_shared<AppConfig>();
  if (auto read = readConfig(options.config, *config); !read) {
    PrintLine("failed to read configuration file: " + read.error().What());
    return 1;
  }
  state.SetConfig(config);
  state.SetKeyBindings(std::make_shared<keybinding::Configuration>());
  InstallActionHandlers(state);
  if (auto bound = setKeyBinds(*config, *state.KeyBindings(), state.ActionHandlers()); !bound) {
    PrintLine("failed to set keybinds: " + bound.error().What());
    return 1;
  }
  if (!options.nick.empty())
    state.SetNickname(game::Nickname(options.nick));
  else if (!config->Name.empty())
    state.SetNickname(game::Nickname(config->Name));
  state.SetCustomMatrix(options.matrix);

  ShutdownEnv shutdown;
  shutdown.save_config = [&state, config]() { return saveConfig(state.ConfigPath(), *config, state.Nickname()); };
  shutdown.print = PrintLine;
  SetFaultContext(&state, shutdown.save_config);

  // Before the screen starts, so that the terminal layer leaves these signals to us.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&state](const boost::system::error_code& ec, int) {
    if (!ec) state.RequestShutdown();
  });
  std::thread io_thread([&io] { io.run(); });

  Screens screens = MakeScreens(state, clock);
  shutdown.stop_application = [app = screens.app] { app->Stop(); };

  std::thread app_thread([&state, app = screens.app] {
    if (auto ran = app->Run(); !ran) {
      PrintLine("failed to run application: " + ran.error().What());
      ExitNow(1);
    }
    state.RequestShutdown();
  });

  if (!options.connect.empty())
    options.server = options.connect;
  else
    options.connect = options.server;
  state.SetServerAddress(options.server);

  std::thread shutdown_thread([&state, &shutdown] {
    RunShutdownTask(state, shutdown, [](int status) { ExitNow(status); });
  });

  JoinEnv env;
  env.io = &io;
  env.clock = clock;
  auto joined = RunJoinLoop(state, env);
  // The loop only ends with a fatal error (nothing closes the queue).
  PrepareFatalExit(state, shutdown);
  PrintLine(joined ? "join loop ended" : joined.error().What());
  ExitNow(1);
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
