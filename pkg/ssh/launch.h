#pragma once
// What the SSH front end hands the client program it starts for a player: the program, its
// fixed arguments and its environment, built from checked values only.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quadrel::game::ssh {

// The TERM for a player's terminal: the requested name when it is one of a list of common
// terminal types, else "xterm-256color" (a name reaches terminfo look-ups, so no free text).
std::string TerminalName(std::string_view requested);
bool KnownTerminal(std::string_view name);

// "truecolor" or "24bit" pass (lower case); anything else gives empty (not set).
std::string ColorTerm(std::string_view requested);

// The address the client dials for a game server listening on listen_address: a socket path
// made absolute (the client runs in a directory of its own), a TCP address whose host is
// empty or a wildcard turned into the loopback address. A TCP address that cannot be dialled
// (malformed, or port 0) is SplitHostPort's error.
std::expected<std::string, Error> DialAddress(std::string_view listen_address);

// The client program, as an absolute path (each client starts in a directory of its own):
// configured when not empty (a bare name is looked up on path_list, a relative path is
// taken from the working directory); else "quadrel" next to the running program (self is
// its path); else the first executable "quadrel" on path_list (a PATH value). Empty when
// none is found.
std::string FindClientProgram(std::string_view configured, std::string_view self,
                              std::string_view path_list);

// The user name that watches instead of playing: "ssh -p PORT watch@host".
inline constexpr std::string_view kWatchUser = "watch";

struct ClientLaunch {
  std::string program;
  std::string dial_address;
  std::string nickname;  // already cleaned; empty: the name saved in the configuration
  std::string config_path;
  std::string term;
  std::string colorterm;  // may be empty
  std::string directory;  // the session's own directory: working and temporary directory
  std::string path;       // the PATH handed on
  std::string home;       // may be empty
  bool watch = false;     // the client opens the game list to watch (--watch)
};

// argv: the program, then --server, --nick (unless the nickname is empty) and --config in
// their "--name=value" form, so that no value is ever read as an option, and --watch when
// watching. --server (not --connect)
// so that the player starts on the title with this server's games listed.
std::vector<std::string> ClientArguments(const ClientLaunch& launch);
// The whole environment of the client: nothing from the SSH peer except TERM and COLORTERM.
std::vector<std::string> ClientEnvironment(const ClientLaunch& launch);

// The file name of a player's configuration, from the SHA-256 hash of their public key.
std::string PlayerConfigName(std::string_view key_sha256);

}  // namespace quadrel::game::ssh
