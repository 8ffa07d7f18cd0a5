#pragma once
// The records that playfields and screens hand to a game's event handler.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace quadrel::event {

// Common head of every event. Playfields leave both members zero; the game fills in what
// it needs.
struct Event {
  std::int64_t Player = 0;
  std::string Message;
  bool operator==(const Event&) const = default;
};

// A chat line the player typed.
struct MessageEvent {
  event::Event Header{};
  std::string Message;
  bool operator==(const MessageEvent&) const = default;
};

// The player saved a new name.
struct NicknameEvent {
  event::Event Header{};
  std::string Nickname;
  bool operator==(const NicknameEvent&) const = default;
};

// Points for a player; nothing in the system produces it, the game still handles it.
struct ScoreEvent {
  event::Event Header{};
  std::int64_t Score = 0;
  bool operator==(const ScoreEvent&) const = default;
};

// Rows of garbage the local playfield earned for its opponents.
struct SendGarbageEvent {
  event::Event Header{};
  std::int64_t Lines = 0;
  bool operator==(const SendGarbageEvent&) const = default;
};

// The local playfield has topped out.
struct GameOverEvent {
  event::Event Header{};
  bool operator==(const GameOverEvent&) const = default;
};

// One record of any kind; the handler tells them apart with std::visit or std::get_if.
using AnyEvent =
    std::variant<Event, MessageEvent, NicknameEvent, ScoreEvent, SendGarbageEvent, GameOverEvent>;

// Receives events in the order they were produced. Playfields call it with their lock held,
// so it must not block and must not take that playfield's lock (nor the game's, whose holder
// may be the caller); the game posts each event to its strand.
using EventSink = std::function<void(AnyEvent)>;

// The kind of an event as a name, e.g. "SendGarbageEvent".
const char* KindName(const AnyEvent& e);

// A default text form for logs: the kind and every field, e.g.
// "SendGarbageEvent{Player:0 Message:\"\" Lines:3}"; a MessageEvent's own line shows as
// Text. Texts are quoted with control characters escaped, so a peer's text cannot forge
// log lines.
std::string ToString(const AnyEvent& e);

}  // namespace quadrel::event
