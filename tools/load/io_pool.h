#pragma once
// The tool's io threads. By default each thread runs an io_context of its own and a bot
// stays on one of them (its connection, its strand and its timers), so that the bots'
// work never wakes another thread of the tool; with shared set, the threads run one
// io_context together (as the server did, for comparison).

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/clock/clock.h"

namespace quadrel::load {

class IoPool {
 public:
  // nice: the io threads' nice value (0 leaves it; below 0 needs the privilege). Only those
  // threads: the targets the tool starts keep the default.
  IoPool(int threads, bool shared, int nice = 0);
  ~IoPool();  // stops and joins the threads
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Contexts (1 when shared), each with a clock whose callbacks run there.
  int Contexts() const { return int(slots_.size()); }
  boost::asio::io_context& Context(int i) { return *slots_[std::size_t(i) % slots_.size()]->io; }
  const std::shared_ptr<clock::Clock>& Clock(int i) const {
    return slots_[std::size_t(i) % slots_.size()]->clock;
  }
  int Threads() const { return int(threads_.size()); }
  // The context thread t runs (for timers that watch each thread's lag).
  boost::asio::io_context& ContextOfThread(int t) { return Context(t % Contexts()); }
  void Stop();
  // False when the nice value could not be set on every thread.
  bool NiceSet() const { return nice_ok_; }

 private:
  struct Slot {
    std::unique_ptr<boost::asio::io_context> io;
    std::shared_ptr<clock::Clock> clock;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  std::atomic<bool> nice_ok_{true};
};

}  // namespace quadrel::load
