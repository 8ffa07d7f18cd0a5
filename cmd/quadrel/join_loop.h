#pragma once
// The main task's join loop: it begins and ends the client's sessions (client_state.h). A
// join request becomes a practice game on an in-process server (a Unix socket in a fresh
// private directory) or a game on the server; the joined game, its connection and the
// practice server are published in ClientState.
//
// Nothing here ends the client. A join that fails (no server, a refused or closed join), a
// session whose link ends (the server stopped, an idle kick) and a knock-out by the speed
// limit all end the session and take the player back: to the game list of the session's
// server, or to the title after practice, with the reason shown. Leave game does the same
// without a reason.
//
// The loop never waits for the network without also watching the queue: a request that
// arrives while it connects or waits for the first match (Leave game, another join) ends
// that wait, and whatever arrives later for it is closed or dropped.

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

// Logged, and shown, when the joined game's connection ends while the client runs.
inline constexpr std::string_view kConnectionLost = "* Connection to server lost";
// Shown when the server closes a join before the game starts without saying why.
inline constexpr std::string_view kJoinClosed =
    "The server closed the connection before the game started";
// How the server's notices of a refused join begin.
inline constexpr std::string_view kRefusedPrefix = "Failed to join game";

struct JoinEnv {
  // The client's io: connections, the practice server and their timers run on it. The
  // join loop blocks while it waits, so it must not run on io's threads.
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<clock::Clock> clock;
  // Hides or shows the title screens (any thread). May be empty.
  std::function<void(bool)> set_title_visible;
  // Takes the player back to the title screens (any thread). May be empty.
  std::function<void(const LobbyReturn&)> show_lobby;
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

// Serves requests until the queue is closed.
void RunJoinLoop(ClientState& state, JoinEnv& env);
// One request. A join first ends the current session (telling a remote server) and forgets
// the practice server, its bots and its directory. Gives an error with the text the player
// was shown when a join failed; success otherwise (joined, left, or given up for a newer
// request).
std::expected<void, Error> HandleJoin(ClientState& state, JoinEnv& env, const JoinRequest& request);

// The listing a new-game request carries: the game name cleaned, the limits read as decimal
// integers (0 when they do not read as one).
game::ListedGame NewGameListing(const JoinRequest& request);

// Fills cells of the playfield from "x,y,x,y,...", block code 1 in its cells (not its
// overlay); cells outside or already filled stay as they are, a trailing x is ignored. A
// token that is not a decimal integer gives "failed to parse custom matrix on token #%d"
// (counted from 0). The caller holds the matrix's lock.
std::expected<void, Error> FillCustomMatrixL(mino::Matrix& matrix, std::string_view cells);
// The same check without a playfield (the options check --matrix with it).
std::expected<void, Error> CheckCustomMatrix(std::string_view cells);

// What the player is told after a knock-out by the speed limit (limit 0: not known).
std::string KnockOutReason(std::int32_t limit);

// Ends the current session, if any: its game's timers stop, its connection closes (after a
// disconnect, when tell_server and the server is remote; the close waits for that write but
// nobody waits for the close), and the practice server, bots and directory are forgotten.
// Gives the session that was current (id 0: none).
Session EndCurrentSession(ClientState& state, bool tell_server);

// Stops the practice directory's checks, the practice bots and server (if any) and removes
// its directory (if any and still the one made for it; errors ignored).
void ForgetPractice(ClientState& state);

}  // namespace quadrel::client
