#include "cmd/quadrel-server/program.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cmd/quadrel-server/log_printer.h"
#include "cmd/quadrel-server/process.h"
#include "pkg/clock/asio_pool.h"
#include "pkg/debug/debug_server.h"
#include "pkg/fleet/fleet_program.h"
#include "pkg/log/log.h"
#include "pkg/server/match_recorder.h"
#include "pkg/server/server.h"

namespace quadrel::server {

namespace {

void PrintLine(std::string_view text) { WriteStderr(std::string(text) + "\n"); }

// How long the last log lines may take to print at the end.
constexpr std::chrono::milliseconds kLogShutdownWait{2000};

// One io_context per io thread; a game and its players' connections share one, so the hot
// path never wakes another thread. Measured with the load tool at 10,000 players on 15
// cores (one binary, the count the only change, 40 s each): 1 context 0.69 cores (2.0 times
// the relay floor, p99 lateness 7.4 ms), 2 contexts 0.77 (2.0 times), 3 0.95 (2.5 times),
// 4 1.01 (2.7 times). Fewer threads means more work per wake-up; one thread alone leaves no
// room for bursts (matches ending, joins), so two.
int ContextCount() { return 2; }

// The debug page of recordings: the totals, then the newest files.
std::vector<game::DebugFigure> RecordingFigures(game::MatchRecorder& recorder) {
  const auto f = recorder.Figures();
  std::vector<game::DebugFigure> out{
      {"recorded this run", std::to_string(f.finished)},
      {"dropped (disk behind or failing)", std::to_string(f.dropped)},
      {"abandoned before the end", std::to_string(f.abandoned)},
      {"removed for the cap", std::to_string(f.removed)},
      {"in the directory", fmt::format("{} files, {} bytes", f.files, f.bytes)}};
  for (const auto& r : f.recent) out.push_back({r.name, fmt::format("{} bytes", r.bytes)});
  return out;
}

}  // namespace

std::shared_ptr<game::ssh::SSHServer> MakeSSHFrontEnd(const Options& options, game::LogSink log) {
  game::ssh::SSHSettings settings;
  settings.host_key = options.ssh_host_key;
  settings.state_dir =
      game::ssh::DefaultStateDir(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  settings.max_sessions = options.ssh_max_sessions;
  settings.max_sessions_per_address = options.ssh_sessions_per_address;
  settings.max_handshakes = options.ssh_max_handshakes;
  settings.max_handshakes_per_address = options.ssh_handshakes_per_address;
  settings.handshake_timeout = std::chrono::seconds(options.ssh_handshake_timeout);
  settings.idle_timeout = std::chrono::seconds(options.ssh_idle_timeout);
  // A minute's warning, or half the time when that is shorter.
  settings.idle_warning =
      std::min<std::chrono::milliseconds>(std::chrono::seconds(60), settings.idle_timeout / 2);
  settings.keepalive_interval = std::chrono::seconds(options.ssh_keepalive);
  settings.max_player_files = options.ssh_max_player_files;
  settings.client_limits = {.address_space = static_cast<std::uint64_t>(options.ssh_client_memory)
                                             << 20,
                            .cpu_seconds = static_cast<std::uint64_t>(options.ssh_client_cpu),
                            .open_files = static_cast<std::uint64_t>(options.ssh_client_files)};
  settings.log = std::move(log);
  // An SSH tier apart from the games plays on --game-server.
  std::string game_address =
      options.listen_socket.empty() ? options.listen_tcp : options.listen_socket;
  if (!options.fleet.game_server.empty()) game_address = options.fleet.game_server;
  return std::make_shared<game::ssh::SSHServer>(options.listen_ssh, options.quadrel, game_address,
                                                std::move(settings));
}

int Run(std::string_view program, std::span<const std::string_view> args) {
  auto parsed = ParseOptions(args);
  if (!parsed) {
    WriteStderr(parsed.error().What() + "\n" + Usage(program));
    return 2;
  }
  const Options& options = *parsed;
  if (options.help) {
    std::string usage = Usage(program);
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (options.version) {
    std::string line = VersionLine() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (auto message = ListenOptionError(options); !message.empty()) {
    PrintLine(message);
    return 1;
  }

  IgnoreSigpipe();
  clock::AsioPool pool(ContextCount());
  boost::asio::io_context& io = pool.context(0);
  // Signals are caught from here on, before anything is served: one that arrives during
  // start-up waits for the loop instead of killing the process.
  std::promise<int> signalled;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&signalled](const boost::system::error_code& ec, int sig) {
    if (!ec) signalled.set_value(sig);
  });
  auto clock = pool.clock();
  // Printed on a thread of its own: a standard error nobody reads costs dropped lines,
  // never a stalled io thread or a hung shutdown.
  // One write per batch: at thousands of players the lines come by the hundred per second.
  auto log = game::LogQueue::ThreadedBatches(TimestampBatchPrinter(clock, WriteStderr));
  // On every way out: the last lines get a moment, then what could not be written is
  // counted and reported if standard error takes one more line.
  struct LogEnd {
    std::shared_ptr<game::LogQueue> log;
    std::shared_ptr<clock::Clock> clock;
    ~LogEnd() {
      if (auto dropped = log->Shutdown(kLogShutdownWait); dropped > 0) {
        TryWriteStderr(
            TimestampedLine(clock->WallNow(), fmt::format("{} log lines dropped", dropped)));
      }
    }
  } log_end{log, clock};
  if (auto limit = RaiseOpenFileLimit(); !limit) log->Put(limit.error().What());

  // Opened before anything is served, so that a directory it cannot use ends the program.
  std::shared_ptr<game::MatchRecorder> recorder;
  if (!options.record.empty()) {
    game::RecorderOptions record;
    record.dir = options.record;
    record.cap = static_cast<std::uint64_t>(options.record_cap) << 20;
    auto started = game::MatchRecorder::Start(std::move(record), clock, log->Sink());
    if (!started) {
      PrintLine(started.error().What());
      return 1;
    }
    recorder = *started;
  }

  // The figures page may be asked for before the server exists.
  std::mutex server_mu;
  std::shared_ptr<game::Server> server_for_figures;
  std::unique_ptr<game::DebugServer> debug;
  if (!options.debug_address.empty()) {
    game::DebugServerOptions debug_options;
    debug_options.address = options.debug_address;
    debug_options.log = log->Sink();
    debug_options.figures = [&server_mu, &server_for_figures] {
      std::shared_ptr<game::Server> s;
      {
        std::lock_guard lock(server_mu);
        s = server_for_figures;
      }
      if (!s) return std::vector<game::DebugFigure>{};
      auto totals = s->StatsTotals();
      return std::vector<game::DebugFigure>{{"games", std::to_string(totals.Games)},
                                            {"players", std::to_string(totals.Players)},
                                            {"connections", std::to_string(s->Connections())}};
    };
    if (recorder) debug_options.recordings = [recorder] { return RecordingFigures(*recorder); };
    auto started = game::DebugServer::Start(std::move(debug_options));
    if (!started) {
      PrintLine(started.error().What());
      return 1;
    }
    debug = std::move(*started);
  }

  // The SSH front end opens before the server so that a failure ends the program at once.
  auto ssh = MakeSSHFrontEnd(options, log->Sink());
  if (!options.listen_ssh.empty()) {
    if (auto opened = ssh->Open(); !opened) {
      log->Flush();
      PrintLine(opened.error().What());
      return 1;
    }
  }
  // The fleet's directory comes first: the server's game identifiers are taken from it.
  auto fleet_made = fleet::FleetRuntime::Prepare(options.fleet, log->Sink());
  if (!fleet_made) {
    PrintLine(fleet_made.error().What());
    return 1;
  }
  fleet::FleetRuntime& fleet = **fleet_made;
  game::ServerSettings settings;
  settings.max_players_per_game = options.max_players;
  settings.max_spectators_per_game = options.max_spectators_per_game;
  settings.max_spectators = options.max_spectators;
  settings.spectator_chat = !options.no_spectator_chat;
  settings.listener.max_per_source = options.max_connections_per_address;
  settings.match_observer = recorder;
  if (fleet.HasDirectory()) {
    settings.next_game_id = [&fleet] { return fleet.AllocateId(); };
    settings.fill_first = true;
    // The first games' identifiers from the counter when Redis answers soon.
    fleet.WaitForIds(std::chrono::seconds(2));
  }
  auto made = game::NewServer({ssh}, LogLevel(options), clock, settings);
  if (!made) {
    PrintLine(made.error().What());
    return 1;
  }
  auto server = *made;
  {
    std::lock_guard lock(server_mu);
    server_for_figures = server;
  }
  server->SetLogger(log->Sink());

  // With a directory the players' TCP address is the fleet's gateway, which hands the
  // players who stay here to the server.
  const bool gateway = fleet.HasDirectory();
  for (const auto& address :
       {options.listen_socket, gateway ? std::string() : options.listen_tcp}) {
    if (address.empty()) continue;
    if (auto listening = server->Listen(io, address); !listening) {
      server->StopListening();
      PrintLine(listening.error().What());
      return 1;
    }
  }

  {
    game::ConnSettings conn = settings.listener.conn;
    conn.decode = game::kServerDecodeLimits;
    conn.log = [log](std::string_view line) { log->Put(std::string(line)); };
    if (auto served = fleet.Serve(pool, server, gateway ? options.listen_tcp : "", std::move(conn),
                                  options.max_players);
        !served) {
      server->StopListening();
      fleet.Stop();
      PrintLine(served.error().What());
      return 1;
    }
  }

  pool.Start();
  fleet.Serving();

  auto first = signalled.get_future();
  const int sig = first.get();
  if (sig == SIGTERM && fleet.Agones()) {
    // A drain; SIGINT or a second SIGTERM ends it at once.
    std::promise<void> again;
    auto interrupted = again.get_future();
    signals.async_wait([&again](const boost::system::error_code& ec, int) {
      if (!ec) again.set_value();
    });
    auto drained = std::async(std::launch::async, [&fleet] { fleet.Drain(); });
    while (drained.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
           interrupted.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    }
    if (drained.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      log->Put("drain interrupted");
      fleet.CancelDrain();
    }
    drained.wait();
  }
  fleet.Stop();
  server->StopListening();
  {
    std::lock_guard lock(server_mu);
    server_for_figures.reset();
  }
  if (debug) debug->Stop();
  server->Stop();
  // After the games: none of them tells it anything more.
  if (recorder) recorder->Stop();
  pool.Stop();
  return 0;
}

}  // namespace quadrel::server
