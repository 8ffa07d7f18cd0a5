#pragma once
// The deadlines and the keep-alive of a connection over a stream, on the connection's
// strand:
//   read deadline  -- read_timeout after the latest line read; it stands still while In is
//                     full and starts anew when reading resumes.
//   write deadline -- write_timeout after the write in flight began. One timer, armed when
//                     a write starts and none is armed, looks at the write in flight when it
//                     fires: no timer is made and cancelled per write.
//   keep-alive     -- a ping at start + k * keep_alive, k = 1, 2, ...
// An expired deadline closes the connection. The timers are the clock's coarse ones (see
// clock.h); across a move they go along at the times they had.
//
// Guarded by the connection's lock: the L members expect it held, and the ticks take it.
// The ticks reach the connection only through its public Close and Write.

#include <array>
#include <memory>
#include <optional>

#include "pkg/base/owned_mutex.h"
#include "pkg/clock/clock.h"
#include "pkg/net/conn.h"

namespace quadrel::game {

class ConnDeadlines {
 public:
  // Timers taken off the schedule, to cancel once the connection's lock is released.
  struct Dropped {
    std::shared_ptr<clock::Clock> clock;
    std::array<clock::TimerId, 3> timers{};
    void Cancel() const;
  };

  ConnDeadlines(base::OwnedMutex& mu, const ConnSettings& settings);

  // Arms the read deadline and the keep-alive on the connection's strand, from now.
  void StartL(std::weak_ptr<Conn> conn, std::shared_ptr<clock::Clock> strand);
  // A line was read: the read deadline starts again.
  void LineReadL();
  void ReadPausedL() {
    QUADREL_ASSERT_HELD(mu_);
    read_paused_ = true;
  }
  void ReadResumedL();
  void WriteStartedL();
  void WriteEndedL() {
    QUADREL_ASSERT_HELD(mu_);
    write_started_.reset();
  }
  // Every timer stops; ticks under way do nothing.
  [[nodiscard]] Dropped StopL();
  // Onto the connection's new strand (a move); rearm: the timers there, at the times they
  // had. The old strand's timers are dropped.
  [[nodiscard]] Dropped MoveL(std::shared_ptr<clock::Clock> strand, bool rearm);

 private:
  Dropped TakeTimersL();
  void ArmReadL(clock::Duration wait);
  // The keep-alive from its next tick on (first after `first`, then every period).
  void ArmKeepAliveL(clock::Duration first);
  void ArmWriteL(clock::Duration wait);
  void ReadTick(std::uint64_t gen, Conn& conn);
  void WriteTick(std::uint64_t gen, Conn& conn);
  void KeepAliveTick(std::uint64_t gen, Conn& conn);
  // A tick's task: runs fn(gen, conn) while the connection lives.
  template <typename Fn>
  clock::Task TickL(Fn fn);

  base::OwnedMutex& mu_;
  const clock::Duration read_timeout_;
  const clock::Duration write_timeout_;
  const clock::Duration keep_alive_;
  std::weak_ptr<Conn> conn_;
  std::shared_ptr<clock::Clock> clock_;
  // Counts the strands (and the stop), so that a tick of an old one ignores itself.
  std::uint64_t gen_ = 0;
  bool stopped_ = false;
  clock::TimePoint read_renewed_{};
  bool read_paused_ = false;
  std::optional<clock::TimePoint> write_started_;  // of the write in flight
  clock::TimePoint keep_alive_start_{};
  clock::TimerId read_timer_ = clock::kNoTimer;
  clock::TimerId write_timer_ = clock::kNoTimer;
  clock::TimerId keep_alive_timer_ = clock::kNoTimer;
};

}  // namespace quadrel::game
