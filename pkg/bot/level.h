#pragma once
// How well and how fast a practice opponent plays.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/bot/bot.h"

namespace quadrel::bot {

enum class Level { kEasy, kNormal, kHard };

// "easy", "normal" or "hard"; none for anything else.
std::optional<Level> ParseLevel(std::string_view text);

// The settings of a bot at a level: easy 30 pieces per minute and every fifth piece put
// somewhere worse on purpose; normal 60 and hard 120, both planning with the next piece.
BotSettings LevelSettings(Level level, std::string name, std::uint64_t seed);

}  // namespace quadrel::bot
