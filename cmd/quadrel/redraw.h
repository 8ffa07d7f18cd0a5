#pragma once
// Coalesced redraw requests. Playfields, the game and the network code ask for redraws from
// their own threads, often with a playfield's lock held; a request only sets a bit, and the
// first bit set since the last render posts one render to the application (a post that never
// waits). However many codes arrive before that render runs, it runs once, with all of them.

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
enum DrawBits : unsigned {
  kDrawMessagesBit = 1u << 0,
  kDrawPlayerBit = 1u << 1,
  kDrawOpponentsBit = 1u << 2,
  kDrawAllBits = kDrawPlayerBit | kDrawOpponentsBit,  // DrawAll: both kinds of playfield
};

// The bits a code asks for; DrawAll and any unknown code ask for kDrawAllBits.
unsigned DrawBitsOf(event::DrawObject what);

class DrawRequester {
 public:
  // render runs on the application's thread with the bits requested since the last run.
  DrawRequester(toolkit::Application& app, std::function<void(unsigned bits)> render);
  // Drops every later request; a render already posted still runs.
  ~DrawRequester();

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
