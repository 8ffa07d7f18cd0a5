/*
 * Names command codes and gives access to what the records in GameCommandAny share. The accessors
 * visit the variant with one generic lambda, so each record type must have a static kCommand and a
 * SourcePlayer, of the same types throughout.
 */
#include "pkg/wire/records.h"

#include <type_traits>

#include <fmt/format.h>

namespace quadrel::game {

std::string String(Command c) {
  switch (c) {
    case Command::Unknown:
      return "Unknown";
    case Command::Disconnect:
      return "Disconnect";
    case Command::Ping:
      return "Ping";
    case Command::Pong:
      return "Pong";
    case Command::Nickname:
      return "Nickname";
    case Command::Message:
      return "Message";
    case Command::NewGame:
      return "NewGame";
    case Command::JoinGame:
      return "JoinGame";
    case Command::QuitGame:
      return "QuitGame";
    case Command::UpdateGame:
      return "UpdateGame";
    case Command::StartGame:
      return "StartGame";
    case Command::GameOver:
      return "GameOver";
    case Command::UpdateMatrix:
      return "UpdateMatrix";
    case Command::SendGarbage:
      // The garbage names differ from their enumerators, so this text can't be matched against
      // those.
      return "Garbage-OUT";
    case Command::ReceiveGarbage:
      return "Garbage-IN";
    case Command::Stats:
      return "Stats";
    case Command::ListGames:
      return "ListGames";
  }
  // Reached by a value outside the enumerators, which prints as its decimal number.
  return fmt::format("{}", static_cast<std::int32_t>(c));
}

Command CommandOf(const GameCommandAny& c) {
  // The code comes from the held type, not from a stored field, so the two can't disagree.
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kCommand; }, c);
}

std::int32_t Source(const GameCommandAny& c) {
  return std::visit([](const auto& r) { return r.SourcePlayer; }, c);
}

void SetSource(GameCommandAny& c, std::int32_t player) {
  std::visit([player](auto& r) { r.SourcePlayer = player; }, c);
}
}  // namespace quadrel::game
