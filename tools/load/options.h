#pragma once
// The load tool's command line.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quadrel::load {

struct Options {
  std::string server = QUADREL_SERVER_PATH;  // defined for the tool's sources by CMakeLists
  int players = 1000;
  int per_game = 4;
  int first_game = 0;  // size of the first game (0: per_game); the stuck peer joins it
  double duration = 60;
  double ramp = 10;
  int threads = 0;         // 0: DefaultThreads
  bool shared_io = false;  // the io threads run one io_context together
  int nice = 0;            // of the tool's io threads
  int pace = 60;
  bool tcp = false;
  int stuck = 0;             // peers in the first game that join and never read
  int spectators = 0;        // connections that watch the first game, reading everything
  int stuck_spectators = 0;  // connections that watch the first game and never read
  // Above 0: four runs side by side: as asked, with this many more spectators of the first
  // game, with this many more players, and with this many spectators that never read.
  int compare_spectators = 0;
  bool churn = false;
  double life = 30;        // churn: mean lifetime of a game, seconds
  double settle = 0;       // after the run: seconds to wait with every bot gone, then probe
  double chat = 0;         // mean seconds between two chat lines of one bot (0: no chat)
  std::string server_log;  // append the target's standard error to this file
  // When set, the server runs a second time with these arguments added, in the same run, and
  // the CPU of the two runs is compared (e.g. --record DIR).
  std::vector<std::string> compare_args;
  bool floor = false;  // also run the relay floor and report the ratio
  bool relay_only = false;
  bool smoke = false;
  bool leak_check = false;  // ASan build: a leak check of the live server at the end
  std::string serve_relay;  // internal: be the relay on this address
};

std::string Usage(std::string_view program);
// Fills o from args; false with error set for an unknown option or a bad value.
bool ParseOptions(std::span<const std::string_view> args, Options& o, std::string& error);

}  // namespace quadrel::load
