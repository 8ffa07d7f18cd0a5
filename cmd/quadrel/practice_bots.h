#pragma once
// Bot opponents for practice: each is an ordinary player that dials the practice server's
// socket and joins the player's game by its number, so the server and the game treat them
// as anyone else. They see only what a peer sees (their own playfield and the broadcasts)
// and never chat.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bot/level.h"
#include "pkg/clock/clock.h"
#include "pkg/net/conn.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::bot {
class Bot;
}

namespace quadrel::client {

// The i-th bot's name (from a short list, cleaned as any nickname).
std::string PracticeBotName(int i);

class PracticeBots {
 public:
  // Dials address count times (blocking: not on io's threads) and starts a bot on each
  // connection that joins game_id. seed makes the bots' choices reproducible.
  static std::expected<std::shared_ptr<PracticeBots>, Error> Start(
      boost::asio::io_context& io, std::shared_ptr<clock::Clock> clock, std::string_view address,
      std::int32_t game_id, int count, bot::Level level, std::uint64_t seed,
      game::ConnSettings conn_settings = {});
  ~PracticeBots();

  // Stops every bot and closes its connection; later calls do nothing.
  void Stop();
  const std::vector<std::shared_ptr<bot::Bot>>& Bots() const { return bots_; }

 private:
  std::vector<std::shared_ptr<bot::Bot>> bots_;
};

}  // namespace quadrel::client
