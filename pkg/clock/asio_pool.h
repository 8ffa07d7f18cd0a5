#pragma once
// Several io_contexts, each run by one thread of its own, behind one clock.
//
// Why: with one io_context served by several threads, every handler posted while another
// thread is idle wakes that thread, and at thousands of connections those wake-ups cost
// more than the work. Here each context is single-threaded (concurrency hint 1), and work
// that belongs together (a game, its connections) is placed on one context, so its hot
// path stays on one thread.
//
// Placement: the pool's clock runs its own callbacks on the first context. Each strand
// made from the pool's clock goes onto the next context in turn; a strand made from such
// a strand stays on that strand's context (AsioContextOf tells which). The contexts are
// marked as run by one thread (MarkOneThread), so those strands are the context's own
// executor: never run a pool's context from another thread.

#include <memory>
#include <thread>
#include <vector>

#include "pkg/clock/clock.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::clock {

class AsioPool {
 public:
  // contexts >= 1. Nothing runs until Start. The pool must outlive its clock and every
  // strand made from it, as an io_context must outlive its clocks.
  explicit AsioPool(int contexts);
  // Stops (see Stop), then destroys what is still queued on every context before any
  // context goes away.
  ~AsioPool();
  AsioPool(const AsioPool&) = delete;
  AsioPool& operator=(const AsioPool&) = delete;

  // One thread per context, running it until Stop.
  void Start();
  // Stops the contexts (what has not run yet never runs) and joins their threads.
  // Idempotent. Never call it on one of the pool's threads.
  void Stop();

  std::shared_ptr<Clock> clock() const { return clock_; }
  int size() const { return static_cast<int>(contexts_.size()); }
  boost::asio::io_context& context(int i) const;

 private:
  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::shared_ptr<Clock> clock_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace quadrel::clock
