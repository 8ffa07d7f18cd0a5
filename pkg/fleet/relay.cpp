/*
 * Splices two sockets with a read-then-write loop for each direction. Start queues Begin, which
 * arms the periodic Check and starts both loops; Read hands its bytes to Forward, which goes back
 * to Read at once or by way of SendRest. A direction has either a read or a write pending, never
 * both, so its buffer is not overwritten while in use and two writes to one side cannot mix.
 * Handlers run one at a time on strand_, and every ending goes through CloseOnStrand.
 */
#include "pkg/fleet/relay.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "pkg/clock/asio_clock.h"

namespace quadrel::fleet {

namespace asio = boost::asio;

namespace {

// A context marked as run by one thread cannot run two handlers at once, so its executor serves as
// it is. If the executor is of another type, target() gives null and a strand is made.
asio::any_io_executor RelayStrand(const asio::any_io_executor& ex) {
  const auto* io_ex = ex.target<asio::io_context::executor_type>();
  if (io_ex && clock::IsOneThread(io_ex->context())) return ex;
  return asio::make_strand(ex);
}

}  // namespace

// Begin is separate from the constructor because it takes weak and shared pointers to the relay,
// which work only once a shared_ptr owns it.
std::shared_ptr<Relay> Relay::Start(Socket player, Socket game, std::string first,
                                    std::shared_ptr<clock::Clock> clock, RelaySettings settings,
                                    std::function<void()> ended) {
  auto r = std::make_shared<Relay>(std::move(player), std::move(game), std::move(clock),
                                   std::move(settings), std::move(ended));
  asio::dispatch(r->strand_,
                 [r, first = std::move(first)]() mutable { r->Begin(std::move(first)); });
  return r;
}

Relay::Relay(Socket player, Socket game, std::shared_ptr<clock::Clock> clock,
             RelaySettings settings, std::function<void()> ended)
    : strand_(RelayStrand(player.get_executor())),
      sockets_{std::move(player), std::move(game)},
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      ended_(std::move(ended)) {}

Relay::~Relay() = default;

void Relay::Begin(std::string first) {
  const auto now = clock_->Now();
  // Idle time counts from the start, so a side that never sends anything is timed out as well.
  last_read_[0] = last_read_[1] = now;
  {
    std::lock_guard lock(mu_);
    // The timer holds only a weak pointer, so it does not keep a finished relay alive. The tick is
    // posted because the clock may call back outside the strand.
    checker_ = clock_->RunEveryCoarse(settings_.check, [weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->Check(); });
    });
  }
  // Left uninitialised: only the bytes a read fills are ever touched.
  for (auto& b : buf_) b = std::make_unique_for_overwrite<char[]>(settings_.buffer);
  if (first.empty()) {
    Read(0);
  } else {
    // The player's side is read again once these bytes are out, as after any read.
    first_ = std::move(first);
    writing_[1] = true;
    write_started_[1] = now;
    asio::async_write(
        sockets_[1], asio::buffer(first_),
        asio::bind_executor(strand_, [self = shared_from_this()](
                                         const boost::system::error_code& ec, std::size_t n) {
          self->writing_[1] = false;
          if (self->closed_) return;
          if (ec) return self->CloseOnStrand();
          self->moved_[0].fetch_add(n, std::memory_order_relaxed);
          self->first_ = {};
          self->Read(0);
        }));
  }
  Read(1);
}

// Asio's receive tries the socket at once only when the last read may have left bytes
// behind; after a short read it waits for the next event without a try that finds nothing.
void Relay::Read(int from) {
  // Each pending operation holds a shared_ptr, so the relay lives on even if the caller drops its
  // own.
  if (closed_) return;
  sockets_[from].async_receive(
      asio::buffer(buf_[from].get(), settings_.buffer),
      asio::bind_executor(strand_, [self = shared_from_this(), from](
                                       const boost::system::error_code& ec, std::size_t n) {
        // Closing the sockets completes pending operations with an error; this check stops them
        // there.
        if (self->closed_) return;
        if (ec == asio::error::eof) return self->EndOfStream(from);
        if (ec) return self->CloseOnStrand();
        self->last_read_[from] = self->clock_->Now();
        self->Forward(from, n);
      }));
}

// Example: of n = 4096 bytes the kernel takes 1000. Those are counted at once, filled_ is 4096 and
// sent_ 1000, and SendRest sends the other 3096 and counts them when done. MSG_DONTWAIT keeps a
// full socket from blocking the thread.
void Relay::Forward(int from, std::size_t n) {
  const int to = 1 - from;
  ssize_t sent;
  do {
    sent = ::send(sockets_[to].native_handle(), buf_[from].get(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return CloseOnStrand();
    sent = 0;
  }
  moved_[from].fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
  if (static_cast<std::size_t>(sent) == n) return Read(from);
  filled_[from] = n;
  sent_[from] = static_cast<std::size_t>(sent);
  writing_[to] = true;
  // The read that brought these bytes has just set this time, which saves another look at the
  // clock.
  write_started_[to] = last_read_[from];
  SendRest(from);
}

// The other side is full: Asio's write waits for room and sends the rest.
void Relay::SendRest(int from) {
  const int to = 1 - from;
  asio::async_write(
      sockets_[to], asio::buffer(buf_[from].get() + sent_[from], filled_[from] - sent_[from]),
      asio::bind_executor(strand_, [self = shared_from_this(), from, to](
                                       const boost::system::error_code& ec, std::size_t n) {
        self->writing_[to] = false;
        if (self->closed_) return;
        if (ec) return self->CloseOnStrand();
        self->moved_[from].fetch_add(n, std::memory_order_relaxed);
        self->filled_[from] = self->sent_[from] = 0;
        self->Read(from);
      }));
}

// A side is read again only after its earlier bytes have gone out, so the end cannot overtake
// data. Once both sides have ended, nothing is left to pass on.
void Relay::EndOfStream(int from) {
  read_done_[from] = true;
  // The linger counts from here, before the other side can see the end passed on.
  if (!any_end_) {
    any_end_ = true;
    first_end_ = clock_->Now();
  }
  boost::system::error_code ignored;
  sockets_[1 - from].shutdown(asio::socket_base::shutdown_send, ignored);
  if (read_done_[0] && read_done_[1]) CloseOnStrand();
}

// With a 30 s limit and a check each second, a side last heard at 0 s is still open at 29 s and
// closed by the check at 30 s. While a write to one side waits, the other is not read, so its idle
// time runs too, from the same moment.
void Relay::Check() {
  if (closed_) return;
  const auto now = clock_->Now();
  for (int d = 0; d < 2; ++d) {
    if (!read_done_[d] && now - last_read_[d] >= settings_.idle_timeout) return CloseOnStrand();
    if (writing_[d] && now - write_started_[d] >= settings_.write_timeout) return CloseOnStrand();
  }
  if (any_end_ && now - first_end_ >= settings_.linger) CloseOnStrand();
}

void Relay::Close() {
  // Posted, never run inline, so `ended` is not called from inside Close.
  asio::post(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void Relay::CloseOnStrand() {
  // The exchange lets only the first call through, so later errors, time-outs or Close calls do
  // nothing.
  if (closed_.exchange(true)) return;
  clock::TimerId checker;
  {
    // The id is taken under the lock, but the clock is called after releasing it. A tick already
    // posted finds closed_ set in Check.
    std::lock_guard lock(mu_);
    checker = std::exchange(checker_, clock::kNoTimer);
  }
  clock_->Cancel(checker);
  for (auto& s : sockets_) {
    boost::system::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_both, ignored);
    s.close(ignored);
  }
  // Moved to a local so that what the callback captured is released here, even if it holds the
  // relay itself. An empty callback is skipped.
  if (auto ended = std::move(ended_)) ended();
}

}  // namespace quadrel::fleet
