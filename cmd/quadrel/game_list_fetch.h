#pragma once
// The game list fetch: a short-lived connection to the server that asks for its games and
// waits a bounded time for the answer. It runs as asynchronous work on the client's io (no
// thread of its own); the caller hands the result to wherever it is used.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/net/conn.h"
#include "pkg/wire/command.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::client {

// How long a fetch waits for the list once connected.
inline constexpr clock::Duration kGameListLimit = std::chrono::seconds(10);

// What a fetch needs: the client's io (it must run for the whole run) and clock, and the
// connection settings.
struct GameListFetchEnv {
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<clock::Clock> clock{};
  game::ConnSettings conn_settings{};
  clock::Duration limit = kGameListLimit;
};

using GameListResult = std::optional<std::vector<game::ListedGame>>;

// Connects to address, asks for the games and waits at most env.limit for the answer;
// other commands are skipped. done runs once, on the io or the clock, with the games or
// nothing (no connection, no answer in time, or the connection ended first). The
// connection is closed either way.
void fetchGameList(const GameListFetchEnv& env, std::string address,
                   std::function<void(GameListResult)> done);

}  // namespace quadrel::client
