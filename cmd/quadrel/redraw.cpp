#include "cmd/quadrel/redraw.h"

#include "toolkit/application.h"

namespace quadrel::client {

unsigned DrawBitsOf(event::DrawObject what) {
  switch (what) {
    case event::DrawObject::DrawMessages:
      return kDrawMessagesBit;
    case event::DrawObject::DrawPlayerMatrix:
      return kDrawPlayerBit;
    case event::DrawObject::DrawMultiplayerMatrixes:
      return kDrawOpponentsBit;
    default:
      return kDrawEverythingBits;
  }
}

struct DrawRequester::Shared {
  std::atomic<unsigned> pending{0};
  std::atomic<unsigned long> posted{0};
  std::mutex mu;  // guards app and render against the requester's end
  toolkit::Application* app = nullptr;
  std::function<void(unsigned)> render;
};

DrawRequester::DrawRequester(toolkit::Application& app, std::function<void(unsigned)> render)
    : shared_(std::make_shared<Shared>()) {
  shared_->app = &app;
  shared_->render = std::move(render);
}

DrawRequester::~DrawRequester() {
  std::lock_guard lock(shared_->mu);
  shared_->app = nullptr;
}

void DrawRequester::Request(event::DrawObject what) { RequestBits(DrawBitsOf(what)); }

void DrawRequester::RequestBits(unsigned bits) { (void)bits; }

event::DrawSink DrawRequester::Sink() const {
  return [shared = shared_](event::DrawObject) { (void)shared; };
}

unsigned long DrawRequester::Posted() const { return shared_->posted.load(); }

}  // namespace quadrel::client
