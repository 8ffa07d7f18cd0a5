/*
 * Maps a level's exact, case-sensitive name to an enum value, and that value to bot settings whose
 * game_id and listing keep their defaults, so the caller picks the game.
 */
#include "pkg/bot/level.h"

namespace quadrel::bot {

std::optional<Level> ParseLevel(std::string_view text) {
  if (text == "easy") return Level::kEasy;
  if (text == "normal") return Level::kNormal;
  if (text == "hard") return Level::kHard;
  return std::nullopt;
}

BotSettings LevelSettings(Level level, std::string name, std::uint64_t seed) {
  BotSettings s;
  s.name = std::move(name);
  s.seed = seed;
  // Easy leaves look_ahead at its default, false.
  switch (level) {
    case Level::kEasy:
      s.pieces_per_minute = 30;
      s.blunder_percent = 20;
      break;
    case Level::kNormal:
      s.pieces_per_minute = 60;
      s.look_ahead = true;
      break;
    case Level::kHard:
      s.pieces_per_minute = 120;
      s.look_ahead = true;
      break;
  }
  return s;
}

}  // namespace quadrel::bot
