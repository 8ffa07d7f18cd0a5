#include "pkg/clock/asio_clock.h"

#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quadrel::clock {
namespace {

namespace asio = boost::asio;

// Shared by the clock and every pending handler, so a handler that fires after the clock
// is gone finds its timer unregistered instead of touching freed memory.
struct Registry {
  std::mutex mu;
  TimerId next_id = 1;
  std::map<TimerId, std::shared_ptr<asio::steady_timer>> timers;  // null timer: a post

  TimerId Add(std::shared_ptr<asio::steady_timer> timer) {
    std::lock_guard lock(mu);
    TimerId id = next_id++;
    timers.emplace(id, std::move(timer));
    return id;
  }
  bool Has(TimerId id) {
    std::lock_guard lock(mu);
    return timers.contains(id);
  }
  bool Take(TimerId id) {
    std::lock_guard lock(mu);
    return timers.erase(id) > 0;
  }
};

class AsioClock : public Clock {
 public:
  using Place = std::function<asio::io_context&()>;

  AsioClock(asio::io_context& io, asio::any_io_executor ex, Place place = {})
      : io_(io), ex_(std::move(ex)), place_(std::move(place)), reg_(std::make_shared<Registry>()) {}

  asio::io_context& Context() const { return io_; }

  ~AsioClock() override {
    std::lock_guard lock(reg_->mu);
    for (auto& [id, timer] : reg_->timers) {
      if (timer) timer->cancel();
    }
    reg_->timers.clear();
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  TimerId Post(Task fn) override {
    TimerId id = reg_->Add(nullptr);
    asio::post(ex_, [reg = reg_, id, fn = std::move(fn)] {
      if (reg->Take(id)) fn();
    });
    return id;
  }

  TimerId RunAfter(Duration d, Task fn) override {
    if (d <= Duration::zero()) return Post(std::move(fn));
    auto timer = std::make_shared<asio::steady_timer>(ex_, d);
    // Timers are not thread-safe: every operation on one happens under the registry lock.
    std::lock_guard lock(reg_->mu);
    TimerId id = reg_->next_id++;
    reg_->timers.emplace(id, timer);
    timer->async_wait([reg = reg_, id, timer, fn = std::move(fn)](boost::system::error_code ec) {
      if (ec || !reg->Take(id)) return;
      fn();
    });
    return id;
  }

  TimerId RunEvery(Duration period, Task fn) override {
    period = std::max(period, Duration(1));
    auto timer = std::make_shared<asio::steady_timer>(ex_);
    TimerId id;
    {
      std::lock_guard lock(reg_->mu);
      id = reg_->next_id++;
      reg_->timers.emplace(id, timer);
    }
    auto due = std::chrono::steady_clock::now() + period;
    Arm(reg_, id, timer, due, period, std::make_shared<Task>(std::move(fn)));
    return id;
  }

  void Cancel(TimerId id) override {
    std::lock_guard lock(reg_->mu);
    auto it = reg_->timers.find(id);
    if (it == reg_->timers.end()) return;
    if (it->second) it->second->cancel();
    reg_->timers.erase(it);
  }

  std::shared_ptr<Clock> MakeStrand() override {
    asio::io_context& io = place_ ? place_() : io_;
    return std::make_shared<AsioClock>(io, asio::make_strand(io));
  }

 private:
  static void Arm(std::shared_ptr<Registry> reg, TimerId id,
                  std::shared_ptr<asio::steady_timer> timer, TimePoint due, Duration period,
                  std::shared_ptr<Task> fn) {
    std::lock_guard lock(reg->mu);
    if (!reg->timers.contains(id)) return;
    timer->expires_at(due);
    timer->async_wait([reg, id, timer, due, period, fn](boost::system::error_code ec) {
      if (ec || !reg->Has(id)) return;
      (*fn)();
      // The next tick keeps to the original schedule; ticks already missed are dropped.
      auto now = std::chrono::steady_clock::now();
      auto next = due + period;
      if (next <= now) next += ((now - next) / period + 1) * period;
      Arm(reg, id, timer, next, period, fn);
    });
  }

  asio::io_context& io_;
  asio::any_io_executor ex_;
  const Place place_;  // empty: strands stay on io_
  std::shared_ptr<Registry> reg_;
};

}  // namespace

std::shared_ptr<Clock> NewAsioClock(boost::asio::io_context& io) {
  return std::make_shared<AsioClock>(io, io.get_executor());
}

std::shared_ptr<Clock> NewPlacingAsioClock(boost::asio::io_context& home,
                                           std::function<boost::asio::io_context&()> place) {
  return std::make_shared<AsioClock>(home, home.get_executor(), std::move(place));
}

boost::asio::io_context* AsioContextOf(const Clock& c) {
  const auto* a = dynamic_cast<const AsioClock*>(&c);
  return a ? &a->Context() : nullptr;
}

}  // namespace quadrel::clock
