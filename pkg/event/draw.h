#pragma once
// Redraw requests: what a playfield, the game or the network code asks the screen to redraw.

#include <functional>

namespace quadrel::event {

// A redraw code. Codes arrive as integers, so a value outside the named ones is possible;
// the screen treats any unknown code as DrawAll.
enum class DrawObject : int {
  DrawAll = 0,
  DrawMessages = 1,
  DrawPlayerMatrix = 2,         // the local playfield and its side panel
  DrawMultiplayerMatrixes = 3,  // the opponents' playfields
};

// Receives redraw requests. Called with the sender's lock held, so it must not block and
// must not take that lock; the client sets a coalesced flag and wakes its draw task once.
using DrawSink = std::function<void(DrawObject)>;

}  // namespace quadrel::event
