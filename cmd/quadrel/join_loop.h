#pragma once
// The main task's join loop: each join request becomes a practice game on an in-process
// server (a Unix socket in a fresh private directory) or a game on the remote server, and
// the joined game, its connection and the practice server are published in ClientState.
//
// Every failure is fatal to the client; the loop gives it back as an Error whose text is
// the one line to print, so that the caller can restore the terminal and save the
// configuration before it ends the process.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/practice_dir.h"
#include "pkg/base/error.h"
#include "pkg/bot/level.h"
#include "pkg/clock/clock.h"
#include "pkg/net/conn.h"
#include "pkg/wire/command.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::mino {
class Matrix;
}

namespace quadrel::client {

// Logged when the joined game's connection ends while the client runs.
inline constexpr std::string_view kConnectionLost = "* Connection to server lost";

struct JoinEnv {
  // The client's io: connections, the practice server and their timers run on it. The
  // join loop blocks while it connects and joins, so it must not run on io's threads.
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<clock::Clock> clock;
  // Hides or shows the title screens (any thread). May be empty.
  std::function<void(bool)> set_title_visible;
  // For connections; tests shorten the dial retries.
  game::ConnSettings conn_settings;
  // Where practice directories are made; empty: the system's temporary directory.
  std::string temp_root;
  // Above 0, practice is an ordinary match on the practice server against this many bots
  // (they join the game the player's join creates); 0 keeps the single-player practice.
  int bots = 0;
  bot::Level bot_level = bot::Level::kNormal;
  // The bots' choices follow from it; 0: a fresh one for each practice.
  std::uint64_t bot_seed = 0;
};

// Serves requests until the queue is closed (then gives success) or a join fails (then
// gives the fatal message).
std::expected<void, Error> RunJoinLoop(ClientState& state, JoinEnv& env);
// One request: forgets (and stops) the previous practice server, its bots and its
// directory, then joins.
std::expected<void, Error> HandleJoin(ClientState& state, JoinEnv& env, const JoinRequest& request);

// The listing a new-game request carries: the game name cleaned, the limits read as decimal
// integers (0 when they do not read as one).
game::ListedGame NewGameListing(const JoinRequest& request);

// Fills cells of the playfield from "x,y,x,y,...", block code 1 in its cells (not its
// overlay); cells outside or already filled stay as they are, a trailing x is ignored. A
// token that is not a decimal integer gives "failed to parse custom matrix on token #%d"
// (counted from 0). The caller holds the matrix's lock.
std::expected<void, Error> FillCustomMatrixL(mino::Matrix& matrix, std::string_view cells);

// Stops the practice directory's checks, the practice bots and server (if any) and removes
// its directory (if any and still the one made for it; errors ignored).
void ForgetPractice(ClientState& state);

}  // namespace quadrel::client
