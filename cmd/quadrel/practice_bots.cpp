/*
 * Connects a number of bots to a game server one after another and keeps them together, so that
 * they stop as a group, at the latest when the last owner lets go.
 */
#include "cmd/quadrel/practice_bots.h"

#include <array>
#include <string_view>

#include "pkg/bot/bot.h"
#include "pkg/game/game.h"

namespace quadrel::client {

std::string PracticeBotName(int i) {
  static constexpr std::array<std::string_view, 7> kNames{"Ada",  "Basil", "Cleo", "Dorian",
                                                          "Edda", "Fenna", "Gus"};
  // Names repeat after seven: index 7 gives 7 % 7 = 0, "Ada" again.
  return game::Nickname(kNames[std::size_t(i) % kNames.size()]);
}

std::expected<std::shared_ptr<PracticeBots>, Error> PracticeBots::Start(
    boost::asio::io_context& io, std::shared_ptr<clock::Clock> clock, std::string_view address,
    std::int32_t game_id, int count, bot::Level level, std::uint64_t seed,
    game::ConnSettings conn_settings) {
  auto bots = std::make_shared<PracticeBots>();
  for (int i = 0; i < count; ++i) {
    auto conn = game::Connect(io, clock, address, conn_settings);
    if (!conn) return std::unexpected(conn.error());  // bots already started stop with `bots`
    // Each bot gets a seed of its own, as 100, 101 and 102 for three bots from seed 100, so they
    // do not all start from the same one.
    bot::BotSettings settings =
        bot::LevelSettings(level, PracticeBotName(i), seed + std::uint64_t(i));
    settings.game_id = game_id;
    bots->bots_.push_back(bot::Bot::Start(*conn, clock, std::move(settings)));
  }
  return bots;
}

PracticeBots::~PracticeBots() { Stop(); }

void PracticeBots::Stop() {
  for (auto& b : bots_) b->Stop();
  // Emptying the list leaves a second call, such as the destructor's, nothing to stop.
  bots_.clear();
}

}  // namespace quadrel::client
