#pragma once
// Player actions by name: key bindings and chat commands name them, the game applies them.

#include <array>
#include <string>
#include <string_view>

namespace quadrel::event {

// A GameAction is the text that names it; bindings are stored and read by that text.
using GameAction = std::string;

inline constexpr std::string_view ActionRotateCCW = "rotate-ccw";
inline constexpr std::string_view ActionRotateCW = "rotate-cw";
inline constexpr std::string_view ActionMoveLeft = "move-left";
inline constexpr std::string_view ActionMoveRight = "move-right";
inline constexpr std::string_view ActionSoftDrop = "soft-drop";
inline constexpr std::string_view ActionHardDrop = "hard-drop";
inline constexpr std::string_view ActionPing = "ping";
inline constexpr std::string_view ActionStats = "stats";
inline constexpr std::string_view ActionNick = "nick";

// The six actions that move the piece, in the order the settings screen lists them.
inline constexpr std::array<std::string_view, 6> PieceActions = {
    ActionRotateCCW, ActionRotateCW, ActionMoveLeft,
    ActionMoveRight, ActionSoftDrop, ActionHardDrop,
};

// Every action the game accepts: the piece actions, then the chat actions.
inline constexpr std::array<std::string_view, 9> GameActions = {
    ActionRotateCCW, ActionRotateCW, ActionMoveLeft, ActionMoveRight, ActionSoftDrop,
    ActionHardDrop,  ActionPing,     ActionStats,    ActionNick,
};

// True for a text the game accepts as an action (exact, case-sensitive).
bool IsGameAction(std::string_view text);

}  // namespace quadrel::event
