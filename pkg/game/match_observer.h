#pragma once
// What a server-side game tells an observer of its matches (the recorder of
// pkg/server/match_recorder.h): the start, every playfield distribution as it was sent,
// garbage as it is routed, the end. Every call is made with the game's lock held, on
// whichever thread holds it: an observer must not block, take the game's lock or call the
// game back.

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/wire/codec.h"

namespace quadrel::game {

class Game;

class MatchObserver {
 public:
  virtual ~MatchObserver() = default;
  // A match has started (Seed, TimeStarted and Players are set).
  virtual void MatchStartedL(const Game& game) = 0;
  // The playfields as every player received them in this distribution.
  virtual void PlayfieldsSentL(const Game& game, const std::vector<EncodedCommand>& lines) = 0;
  // Rows of from's clear routed to to.
  virtual void GarbageRoutedL(const Game& game, std::int32_t from, std::int32_t to,
                              std::int64_t lines) = 0;
  // The match has ended with this winner (a name or kTie); the final distribution follows.
  virtual void MatchEndedL(const Game& game, std::string_view winner) = 0;
  // The game is reset for the next match, emptied or stopped: whatever match it ran is over.
  virtual void MatchClosedL(const Game& game) = 0;
};

}  // namespace quadrel::game
