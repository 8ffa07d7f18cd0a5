#pragma once
// The server's command line.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/fleet/fleet_program.h"

namespace quadrel::server {

struct Options {
  std::string listen_tcp;
  std::string listen_socket;
  std::string listen_ssh;
  std::string quadrel;
  std::string debug_address;
  // SSH front end (with --listen-ssh).
  std::string ssh_host_key;
  int ssh_max_sessions = 200;
  int ssh_sessions_per_address = 8;
  int ssh_max_handshakes = 64;
  int ssh_handshakes_per_address = 4;
  int ssh_handshake_timeout = 20;  // seconds
  int ssh_idle_timeout = 600;      // seconds; 0: never
  int ssh_keepalive = 15;          // seconds; 0: never
  int ssh_max_player_files = 5000;
  // What each player's client may take.
  int ssh_client_memory = 1024;  // MiB of address space; 0: no limit
  int ssh_client_cpu = 3600;     // seconds of processor time
  int ssh_client_files = 256;
  // Most players in a game that sets no player limit of its own.
  int max_players = 64;
  // Spectators: per game, in all games, and whether their chat is relayed.
  int max_spectators_per_game = 100;
  int max_spectators = 10000;
  bool no_spectator_chat = false;
  // Most TCP connections open at once from one address (an IPv6 /64); 0: no limit.
  int max_connections_per_address = 16;
  // Every finished match written to a file in this directory (docs/recording.md); empty: none.
  std::string record;
  int record_cap = 1024;  // MiB the directory's recordings may take
  // A fleet of instances (docs/fleet.md).
  fleet::FleetOptions fleet;
  bool debug = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Accepts "--name value", "--name=value" and the same with a single dash; switches take no
// value ("--debug=true" and "--debug=false" are accepted too); numbers are whole numbers of
// at least 1 (--ssh-idle-timeout and --ssh-keepalive take 0 for "never",
// --ssh-client-memory and --max-connections-per-address 0 for "no limit"); --listen-tcp (a TCP
// one),
// --listen-ssh and --debug-address must be addresses SplitHostPort can listen on. Errors name the
// offending argument; the caller prints them with Usage().
std::expected<Options, Error> ParseOptions(std::span<const std::string_view> args);

// The option table with help texts, for --help and after an option error.
std::string Usage(std::string_view program);

// The line --version prints: "quadrel-server version 0.1.6".
std::string VersionLine();

// 2 with --verbose (it wins over --debug), 1 with --debug, else 0.
int LogLevel(const Options& options);

// Empty when the options can serve; else the message (no listen address, a player
// ceiling below 2, fleet options that do not go together). With --game-server the program
// is an SSH front end only and listens for no players itself.
std::string ListenOptionError(const Options& options);

}  // namespace quadrel::server
