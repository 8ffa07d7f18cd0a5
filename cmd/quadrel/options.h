#pragma once
// The client's command line.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quadrel::client {

inline constexpr int kMaxBots = 7;

struct Options {
  int scale = 0;        // above 0 fixes the rendering scale (the caller caps it at 3)
  std::string nick;     // empty: the configuration file's name
  std::string matrix;   // cells to fill in the first practice game's playfield
  std::string connect;  // server to use, starting on its game list
  // With a value, the game to join at start on the effective server (0: any open game).
  std::optional<int> game;
  std::string server = "localhost:1984";  // server to use without --connect
  std::string debug_address;              // where to serve the debug pages
  std::string config;                     // empty: the default configuration path
  int bots = 0;                           // practice against this many bots (0 to kMaxBots)
  std::string bot_level = "normal";       // easy, normal or hard
  bool watch = false;                     // open the game list, choosing a game watches it
  std::string replay;                     // a recording to play instead of a game
  bool debug = false;
  bool verbose = false;
};

// The command line ends the program: print text (to standard output when to_stdout, else to
// standard error) and exit with status.
struct OptionsExit {
  std::string text;
  int status = 0;
  bool to_stdout = false;
};

// Parses the options; parsing stops at the first argument that is not an option, and the
// rest are ignored. -h/-help, an undefined option or a bad value give the reason (not for
// help) and the usage with status 2 (so does a bot count outside 0 to kMaxBots, a bot level
// that is not easy, normal or hard, a --matrix that is not pairs of integers, or a --game
// that is not a game number); --version gives "quadrel version 0.1.6" with status 0.
std::expected<Options, OptionsExit> ParseOptions(std::string_view program,
                                                 std::span<const std::string_view> args);

// Whether address can be dialled as the client reads server addresses: a path (it holds a
// slash or backslash) is a socket; otherwise host:port, [v6]:port or :port, a bare host
// taking the default port. The error says what is wrong.
std::expected<void, Error> CheckServerAddress(std::string_view address);

// The option table with help texts and defaults.
std::string Usage(std::string_view program);

// 2 with --verbose (it wins over --debug), 1 with --debug, else 0.
int LogLevel(const Options& options);

}  // namespace quadrel::client
