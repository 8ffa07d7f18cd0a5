#include "pkg/clock/asio_pool.h"

#include <atomic>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/clock/asio_clock.h"

namespace quadrel::clock {

namespace asio = boost::asio;

// Exposes the shutdown step of an io_context's destruction (handlers and operations
// destroyed, services kept), so that every context of the pool takes it before any of them
// is destroyed: a handler of one may own a socket or timer of another.
struct PoolContext : asio::io_context {
  using asio::io_context::io_context;
  void Shutdown() { shutdown(); }
};

struct AsioPool::Context {
  // Hint 1: one thread runs it, so Asio skips the locking and waking meant for several.
  PoolContext io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
};

AsioPool::AsioPool(int contexts) {
  for (int i = 0; i < std::max(contexts, 1); ++i) {
    contexts_.push_back(std::make_unique<Context>());
    MarkOneThread(contexts_.back()->io);
  }
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // Round robin: games and connections come and go at about the same rate everywhere.
  clock_ = NewPlacingAsioClock(contexts_[0]->io, [this, next]() -> asio::io_context& {
    return contexts_[next->fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
  });
}

AsioPool::~AsioPool() {
  Stop();
  clock_.reset();
  for (auto& c : contexts_) c->io.Shutdown();
}

void AsioPool::Start() {
  if (!threads_.empty() || stopped_) return;
  for (auto& c : contexts_) threads_.emplace_back([&io = c->io] { io.run(); });
}

void AsioPool::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& c : contexts_) {
    c->work.reset();
    c->io.stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

asio::io_context& AsioPool::context(int i) const { return contexts_.at(i)->io; }

}  // namespace quadrel::clock
