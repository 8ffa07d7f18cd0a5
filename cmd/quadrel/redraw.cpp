#include "cmd/quadrel/redraw.h"

#include "toolkit/application.h"

namespace quadrel::client {

unsigned RedrawBitsOf(event::DrawObject what) {
  switch (what) {
    case event::DrawObject::DrawMessages:
      return kRedrawMessagesBit;
    case event::DrawObject::DrawPlayerMatrix:
      return kRedrawPlayerBit;
    case event::DrawObject::DrawMultiplayerMatrixes:
      return kRedrawOpponentsBit;
    default:
      return kRedrawAllBits;
  }
}

struct RedrawRequester::Shared {
  std::atomic<unsigned> pending{0};
  std::atomic<unsigned long> posted{0};
  // Guards app against the requester's end; held only to post, never while rendering.
  std::mutex mu;
  toolkit::Application* app = nullptr;
  std::function<void(unsigned)> render;  // set once, read on the application's thread
};

RedrawRequester::RedrawRequester(toolkit::Application& app, std::function<void(unsigned)> render)
    : shared_(std::make_shared<Shared>()) {
  shared_->app = &app;
  shared_->render = std::move(render);
}

RedrawRequester::~RedrawRequester() {
  std::lock_guard lock(shared_->mu);
  shared_->app = nullptr;
}

void RedrawRequester::Request(event::DrawObject what) { RequestOn(shared_, RedrawBitsOf(what)); }

event::DrawSink RedrawRequester::Sink() const {
  return [shared = shared_](event::DrawObject what) { RequestOn(shared, RedrawBitsOf(what)); };
}

unsigned long RedrawRequester::Posted() const { return shared_->posted.load(); }

void RedrawRequester::RequestOn(const std::shared_ptr<Shared>& shared, unsigned bits) {
  if (bits == 0 || shared->pending.fetch_or(bits) != 0) return;  // a render is on its way
  std::lock_guard lock(shared->mu);
  if (!shared->app) return;
  shared->posted.fetch_add(1);
  // PostUpdate never waits, and at most one render is outstanding, so the queue stays bounded.
  shared->app->PostUpdate([shared] {
    unsigned todo = shared->pending.exchange(0);
    if (todo != 0 && shared->render) shared->render(todo);
  });
}

}  // namespace quadrel::client
