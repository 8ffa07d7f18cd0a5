#include "pkg/fleet/relay.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace quadrel::fleet {

namespace asio = boost::asio;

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
    : strand_(asio::make_strand(player.get_executor())),
      sockets_{std::move(player), std::move(game)},
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      ended_(std::move(ended)) {}

Relay::~Relay() = default;

void Relay::Begin(std::string first) {
  const auto now = clock_->Now();
  last_read_[0] = last_read_[1] = now;
  {
    std::lock_guard lock(mu_);
    checker_ = clock_->RunEveryCoarse(settings_.check, [weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->Check(); });
    });
  }
  if (first.empty()) {
    Read(0);
  } else {
    // The player's side is read again once these bytes are out, as after any read.
    const std::size_t n = first.size();
    buf_[0] = std::move(first);
    Write(1, n);
  }
  Read(1);
}

void Relay::Read(int from) {
  if (closed_) return;
  buf_[from].resize(settings_.buffer);
  sockets_[from].async_read_some(
      asio::buffer(buf_[from]),
      asio::bind_executor(strand_, [self = shared_from_this(), from](
                                       const boost::system::error_code& ec, std::size_t n) {
        if (self->closed_) return;
        if (ec == asio::error::eof) return self->EndOfStream(from);
        if (ec) return self->CloseOnStrand();
        self->last_read_[from] = self->clock_->Now();
        self->Write(1 - from, n);
      }));
}

void Relay::Write(int to, std::size_t n) {
  const int from = 1 - to;
  writing_[to] = true;
  write_started_[to] = clock_->Now();
  asio::async_write(
      sockets_[to], asio::buffer(buf_[from].data(), n),
      asio::bind_executor(strand_, [self = shared_from_this(), to, from, n](
                                       const boost::system::error_code& ec, std::size_t) {
        self->writing_[to] = false;
        if (self->closed_) return;
        if (ec) return self->CloseOnStrand();
        self->moved_[from] += n;
        self->Read(from);
      }));
}

void Relay::EndOfStream(int from) {
  read_done_[from] = true;
  boost::system::error_code ignored;
  sockets_[1 - from].shutdown(asio::socket_base::shutdown_send, ignored);
  if (!any_end_) {
    any_end_ = true;
    first_end_ = clock_->Now();
  }
  if (read_done_[0] && read_done_[1]) CloseOnStrand();
}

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
  asio::post(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void Relay::CloseOnStrand() {
  if (closed_.exchange(true)) return;
  clock::TimerId checker;
  {
    std::lock_guard lock(mu_);
    checker = std::exchange(checker_, clock::kNoTimer);
  }
  clock_->Cancel(checker);
  for (auto& s : sockets_) {
    boost::system::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_both, ignored);
    s.close(ignored);
  }
  if (auto ended = std::move(ended_)) ended();
}

}  // namespace quadrel::fleet
