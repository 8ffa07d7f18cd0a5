#include "tools/load/io_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include "pkg/clock/asio_clock.h"

namespace quadrel::load {

IoPool::IoPool(int threads, bool shared, int nice) {
  threads = std::max(threads, 1);
  const int contexts = shared ? 1 : threads;
  for (int i = 0; i < contexts; ++i) {
    // One thread per context: Asio may skip its locking there.
    auto io = std::make_unique<boost::asio::io_context>(shared ? threads : 1);
    auto clock = clock::NewAsioClock(*io);
    auto work = boost::asio::make_work_guard(*io);
    slots_.push_back(
        std::make_unique<Slot>(Slot{std::move(io), std::move(clock), std::move(work)}));
  }
  for (int t = 0; t < threads; ++t) {
    threads_.emplace_back([this, io = &ContextOfThread(t), nice] {
      // Linux keeps a nice value per thread: this one alone.
      if (nice != 0 && ::setpriority(PRIO_PROCESS, ::gettid(), nice) != 0) nice_ok_ = false;
      io->run();
    });
  }
}

IoPool::~IoPool() { Stop(); }

void IoPool::Stop() {
  for (auto& s : slots_) {
    s->work.reset();
    s->io->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace quadrel::load
