/*
 * Turns the command line into an Options and judges it in two stages. ParseOptions fills a fresh
 * Options through a table of flags, then checks each number and listening address by itself.
 * ListenOptionError comes afterwards and looks at how the options go together, so a command line
 * that parses can still be refused there. The usage text is made from the same table, which keeps
 * the help and the parser in step.
 */
#include "cmd/quadrel-server/options.h"

#include <tuple>

#include <fmt/format.h>

#include "pkg/base/host_port.h"
#include "pkg/cli/flags.h"
#include "pkg/wire/address.h"
#include "pkg/wire/version.h"

namespace quadrel::server {

namespace {

// Every flag holds a pointer into o, so o must stay alive and in place for as long as the returned
// set is used.
cli::FlagSet MakeFlags(Options& o) {
  cli::FlagSet flags;
  // Durations of the fleet flags are bound as text, so "90s" and "soon" both get through parsing;
  // a bad one is reported by ListenOptionError. The SSH timeouts are plain whole seconds instead.
  // Number flags get their lower bounds in ParseOptions, or in ListenOptionError for max-players.
  flags.Text("listen-tcp", "address", "host server on network address", &o.listen_tcp)
      .Text("listen-socket", "path", "host server on socket path", &o.listen_socket)
      .Text("listen-ssh", "address", "host SSH server on network address", &o.listen_ssh)
      .Text("quadrel", "path", "path to quadrel client", &o.quadrel)
      .Text("debug-address", "address", "address to serve debug info", &o.debug_address)
      .Text("ssh-host-key", "path",
            "SSH host key, made when missing (default: ssh_host_ed25519_key in "
            "$XDG_STATE_HOME/quadrel or ~/.local/state/quadrel)",
            &o.ssh_host_key)
      .Int("ssh-max-sessions", "number", "most SSH sessions at once", &o.ssh_max_sessions)
      .Int("ssh-sessions-per-address", "number",
           "most SSH sessions from one address (an IPv6 /64 counts as one)",
           &o.ssh_sessions_per_address)
      .Int("ssh-max-handshakes", "number", "most SSH connections not yet playing",
           &o.ssh_max_handshakes)
      .Int("ssh-handshakes-per-address", "number",
           "most SSH connections not yet playing from one address", &o.ssh_handshakes_per_address)
      .Int("ssh-handshake-timeout", "seconds", "time an SSH client has from connecting to playing",
           &o.ssh_handshake_timeout)
      .Int("ssh-idle-timeout", "seconds",
           "SSH session ended after this long without a key, warned a minute before (0: never)",
           &o.ssh_idle_timeout)
      .Int("ssh-keepalive", "seconds",
           "ask a silent SSH client to answer this often, drop it after 3 unanswered (0: never)",
           &o.ssh_keepalive)
      .Int("ssh-max-player-files", "number",
           "most kept settings of players with a key (the least recently used go)",
           &o.ssh_max_player_files)
      .Int("ssh-client-memory", "MiB",
           "address space of each SSH player's client (0: no limit, as clients built with a "
           "sanitizer need)",
           &o.ssh_client_memory)
      .Int("ssh-client-cpu", "seconds", "processor time of each SSH player's client",
           &o.ssh_client_cpu)
      .Int("ssh-client-files", "number", "open files of each SSH player's client",
           &o.ssh_client_files)
      .Int("max-players", "count", "most players in a game that sets no player limit",
           &o.max_players)
      .Int("max-spectators-per-game", "count", "most spectators watching one game (0: none)",
           &o.max_spectators_per_game)
      .Int("max-spectators", "count", "most spectators in all games together (0: none)",
           &o.max_spectators)
      .Switch("no-spectator-chat", "spectators' chat lines are not relayed", &o.no_spectator_chat)
      .Int("max-connections-per-address", "number",
           "most TCP connections open at once from one address (an IPv6 /64 counts as one; "
           "this machine's own are not counted; 0: no limit)",
           &o.max_connections_per_address)
      .Text("record", "dir", "write every finished match to a file in this directory", &o.record)
      .Int("record-cap", "MiB",
           "most the recordings in --record's directory take (oldest go first)", &o.record_cap)
      .Text("directory", "url",
            "join the fleet whose game directory is this Redis (redis://host:port/db)",
            &o.fleet.directory)
      .Text("fleet-listen", "address", "where other instances of the fleet relay joins to",
            &o.fleet.fleet_listen)
      .Text("fleet-address", "address",
            "this instance's internal address as the others reach it (default: --fleet-listen)",
            &o.fleet.fleet_address)
      .Text("fleet-instance", "name",
            "this instance's name in the game directory (default: random)", &o.fleet.fleet_instance)
      .Text("fleet-ttl", "duration", "time to live of this instance's record in the directory",
            &o.fleet.fleet_ttl)
      .Text("fleet-renew", "duration", "how often the record is written again",
            &o.fleet.fleet_renew)
      .Text("fleet-refresh", "duration", "how often the other instances' records are read",
            &o.fleet.fleet_refresh)
      .Int("max-relays", "count", "most players relayed to other instances at once (0: no limit)",
           &o.fleet.max_relays)
      .Switch("agones", "speak the Agones SDK sidecar's REST gateway; drain on SIGTERM",
              &o.fleet.agones)
      .Text("health-every", "duration", "Agones health beat", &o.fleet.health_every)
      .Text("drain-timeout", "duration", "longest wait for running matches when draining",
            &o.fleet.drain_timeout)
      .Text("game-server", "address",
            "with --listen-ssh: run only the SSH front end, playing on this server",
            &o.fleet.game_server)
      .Switch("debug", "enable debug logging", &o.debug)
      .Switch("verbose", "enable verbose logging", &o.verbose)
      .Switch("version", "print the version and exit", &o.version);
  return flags;
}

// An address option's value split by the listening rule; --listen-tcp's goes through the
// wire form first (a path is a socket, a bare host gets the default port).
std::expected<void, Error> CheckAddress(std::string_view name, const std::string& value,
                                        bool wire_form) {
  // A copy, because the wire form may rewrite the address while the error message has to quote the
  // value as it was typed.
  std::string address = value;
  if (wire_form) {
    auto na = game::NetworkAndAddress(value);
    // A socket path has no host and port to split, so it is accepted as it is.
    if (na.network != "tcp") return {};
    address = na.address;
  }
  // Only success or failure matters here; the split parts are dropped and the option keeps its
  // text. The listening rule allows a missing host, so ":2222" passes.
  if (auto split = SplitHostPort(address, PortUse::kListen); !split) {
    return std::unexpected(
        Errorf("invalid value {} for flag -{}: {}", value, name, split.error().What()));
  }
  return {};
}

}  // namespace

// Checks run in a fixed order (syntax, number ranges, addresses) and the first failure is the one
// returned. Options filled so far are then discarded with the local variable, so a caller never
// sees a partly checked result.
std::expected<Options, Error> ParseOptions(std::span<const std::string_view> args) {
  Options options;
  auto parsed = MakeFlags(options).Parse(args, cli::FlagSet::Extra::kReject);
  if (!parsed) return std::unexpected(parsed.error());
  // Help is reported by the parser and not bound to a field in MakeFlags, so it has to be copied
  // over. The checks below still run when it is set.
  options.help = parsed->help;
  // Each row is value, flag name and least value allowed. The least is 0 where zero has a meaning
  // of its own, such as "never" or "no limit", and 1 elsewhere: --ssh-idle-timeout 0 passes, while
  // --ssh-max-sessions 0 gives "invalid value 0 for flag -ssh-max-sessions". A new number flag
  // gets a lower bound here only with a row of its own, and all rows must have the same tuple type
  // for the list to compile.
  for (auto [value, name, least] :
       {std::tuple{options.ssh_max_sessions, "ssh-max-sessions", 1},
        std::tuple{options.ssh_sessions_per_address, "ssh-sessions-per-address", 1},
        std::tuple{options.ssh_max_handshakes, "ssh-max-handshakes", 1},
        std::tuple{options.ssh_handshakes_per_address, "ssh-handshakes-per-address", 1},
        std::tuple{options.ssh_handshake_timeout, "ssh-handshake-timeout", 1},
        std::tuple{options.ssh_idle_timeout, "ssh-idle-timeout", 0},
        std::tuple{options.ssh_keepalive, "ssh-keepalive", 0},
        std::tuple{options.ssh_max_player_files, "ssh-max-player-files", 1},
        std::tuple{options.ssh_client_memory, "ssh-client-memory", 0},
        std::tuple{options.ssh_client_cpu, "ssh-client-cpu", 1},
        std::tuple{options.ssh_client_files, "ssh-client-files", 1},
        std::tuple{options.max_connections_per_address, "max-connections-per-address", 0},
        std::tuple{options.max_spectators_per_game, "max-spectators-per-game", 0},
        std::tuple{options.max_spectators, "max-spectators", 0},
        std::tuple{options.record_cap, "record-cap", 1}}) {
    if (value < least) return std::unexpected(Errorf("invalid value {} for flag -{}", value, name));
  }
  // Refused here, before anything is opened.
  for (auto [value, name, wire_form] :
       {std::tuple{options.listen_tcp, "listen-tcp", true},
        std::tuple{options.listen_ssh, "listen-ssh", false},
        std::tuple{options.debug_address, "debug-address", false}}) {
    // Empty means the option was not given. Whether some listener is required is left to
    // ListenOptionError.
    if (value.empty()) continue;
    if (auto checked = CheckAddress(name, value, wire_form); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return options;
}

// The table needs an Options to point at; a fresh one is used, and nothing is parsed into it.
std::string Usage(std::string_view program) {
  Options defaults;
  return MakeFlags(defaults).Usage(program);
}

std::string VersionLine() { return fmt::format("quadrel-server version {}", game::kVersion); }

// The higher level wins when both switches are given: --debug with --verbose gives 2.
int LogLevel(const Options& options) {
  if (options.verbose) return 2;
  if (options.debug) return 1;
  return 0;
}

// Gives the text of the first conflict found, or an empty string when the options can be served.
// Expects options that ParseOptions has already accepted.
std::string ListenOptionError(const Options& options) {
  // A path given to --listen-tcp is a socket and does not count as TCP for the fleet check.
  const bool tcp =
      !options.listen_tcp.empty() && game::NetworkAndAddress(options.listen_tcp).network == "tcp";
  // Comes first so that a fleet conflict is named before the general complaint about listeners. It
  // also refuses --game-server without --listen-ssh, which the next step relies on.
  if (auto fleet = fleet::FleetOptionError(options.fleet, tcp, !options.listen_ssh.empty());
      !fleet.empty()) {
    return fleet;
  }
  // With --game-server the SSH front end runs alone and needs no player listener. Without it,
  // --listen-ssh by itself is not enough: "--listen-ssh :2222" ends in the error below.
  const bool ssh_only = !options.fleet.game_server.empty();
  if (!ssh_only && options.listen_tcp.empty() && options.listen_socket.empty()) {
    return "at least one listen path or address is required (--listen-tcp and/or "
           "--listen-socket)";
  }
  // Applies in the SSH-only case too; 1 is refused, 2 is the smallest value that passes.
  if (options.max_players < 2) return "--max-players must be at least 2";
  return "";
}

}  // namespace quadrel::server
