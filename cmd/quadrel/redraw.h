#pragma once
// Three words, one meaning each, in the client's code and names:
//
//   redraw  a request, from any thread, that parts of the game screen be brought up to date
//           (a `DrawObject` code). Requests are coalesced here; one render answers every
//           request made before it runs.
//   render  on the terminal application's thread, turning state (playfields, the side
//           figures, the game list, the title name) into text with colour markup and writing
//           it into views. A render changes widgets only, never the terminal.
//   draw    the toolkit painting the widget tree onto the terminal's cells and flushing them:
//           one frame (Application::Draw, QueueUpdateDraw), at most one per frame interval.
//
// Names given by the game's interfaces keep their spelling where the word differs: the
// `DrawObject` codes, the draw sink (event::DrawSink) and Matrix::Draw carry redraw
// requests, and drawMessages is the render of the messages.
//
// Coalesced redraw requests. Playfields, the game and the network code ask for redraws from
// their own threads, often with a playfield's lock held; a request only sets a bit, and the
// first bit set since the last render posts one render to the application (a post that never
// waits). However many codes arrive before that render runs, it runs once, with all of them;
// the render asks for a frame only when it changed a view.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/event/draw.h"

namespace quadrel::toolkit {
class Application;
}

namespace quadrel::client {

// Bits of a redraw mask.
enum RedrawBits : unsigned {
  kRedrawMessagesBit = 1u << 0,
  kRedrawPlayerBit = 1u << 1,
  kRedrawOpponentsBit = 1u << 2,
  kRedrawAllBits = kRedrawPlayerBit | kRedrawOpponentsBit,  // DrawAll: both kinds of playfield
};

// The bits a code asks for; DrawAll and any unknown code ask for kRedrawAllBits.
unsigned RedrawBitsOf(event::DrawObject what);

class RedrawRequester {
 public:
  // render runs on the application's thread with the bits requested since the last run.
  RedrawRequester(toolkit::Application& app, std::function<void(unsigned bits)> render);
  // Drops every later request; a render already posted still runs.
  ~RedrawRequester();

  // Any thread; never blocks, never takes a lock that a caller of the sink may hold.
  void Request(event::DrawObject what);
  // A sink for playfields and games; it stays safe to call after this requester is gone.
  event::DrawSink Sink() const;

  // Renders posted so far (for tests and measurements).
  unsigned long Posted() const;

 private:
  struct Shared;
  static void RequestOn(const std::shared_ptr<Shared>& shared, unsigned bits);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quadrel::client
