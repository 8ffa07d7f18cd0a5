// Dialling: attempts with a deadline each and a pause between them, then a connection over
// the socket that answered.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>

#include "pkg/base/host_port.h"
#include "pkg/clock/clock.h"
#include "pkg/net/conn.h"
#include "pkg/net/conn_asio.h"
#include "pkg/wire/address.h"

namespace quadrel::game {

namespace asio = boost::asio;
using GenericSocket = asio::generic::stream_protocol::socket;

namespace {

// Dials one target until an attempt succeeds or the attempts run out, then reports once through
// Finish. Socket handlers run on strand_, while timers and the done callback run on clock_, so
// timer tasks post back to strand_ before touching state. The pending handlers' shared pointers
// are what keep the dialer alive, so it must be made with make_shared.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(asio::io_context& io, std::shared_ptr<clock::Clock> clock, NetworkAddress target,
         ConnSettings settings, std::function<void(ConnectResult)> done)
      : io_(io),
        strand_(asio::make_strand(io)),
        clock_(clock->MakeStrand()),
        target_(std::move(target)),
        settings_(std::move(settings)),
        done_(std::move(done)),
        resolver_(io),
        tcp_(io),
        unix_(io) {}

  void Start() {
    if (target_.network != "unix") {
      // A malformed address fails at once: trying it again would not mend it.
      auto split = SplitHostPort(target_.address, PortUse::kDial);
      if (!split) {
        return Finish(std::unexpected(
            Errorf("failed to connect to {}: {}", target_.address, split.error().What())));
      }
      host_ = split->host.empty() ? "localhost" : split->host;  // ":1984" dials this machine
      port_ = std::to_string(split->port);
    }
    asio::post(strand_, [self = shared_from_this()] { self->Attempt(); });
  }

 private:
  // Runs on strand_, as does everything that touches the sockets.
  void Attempt() {
    const std::uint64_t attempt = ++attempts_;
    timed_out_ = false;
    dialling_ = true;
    // One deadline covers the whole attempt: name resolution and the connects to all the resolved
    // endpoints together.
    timer_ = clock_->RunAfter(settings_.dial_timeout, [self = shared_from_this(), attempt] {
      asio::post(self->strand_, [self, attempt] { self->TimeOut(attempt); });
    });
    if (target_.network == "unix") {
      asio::local::stream_protocol::endpoint ep;
      // The endpoint constructor throws when the path is too long for a socket address. That
      // counts as a failed attempt like any other, so it is retried after the pause.
      try {
        ep = asio::local::stream_protocol::endpoint(target_.address);
      } catch (const boost::system::system_error& e) {
        return Failed(attempt, e.code());
      }
      // A new socket for each attempt, as the previous one may have failed or been closed by
      // TimeOut.
      unix_ = asio::local::stream_protocol::socket(io_);
      unix_.async_connect(ep, asio::bind_executor(strand_, [self = shared_from_this(),
                                                            attempt](boost::system::error_code ec) {
                            if (ec) return self->Failed(attempt, ec);
                            self->Succeeded(attempt, GenericSocket(std::move(self->unix_)));
                          }));
      return;
    }
    resolver_.async_resolve(
        host_, port_,
        asio::bind_executor(strand_, [self = shared_from_this(), attempt](
                                         boost::system::error_code ec,
                                         asio::ip::tcp::resolver::results_type results) {
          if (ec) return self->Failed(attempt, ec);
          // Cancelling the resolver cannot recall a result that is already queued. Without this
          // check a connect would start after its deadline had fired, with no timer left to end
          // it.
          if (self->attempts_ != attempt || self->timed_out_) {
            return self->Failed(attempt, asio::error::operation_aborted);
          }
          self->tcp_ = asio::ip::tcp::socket(self->io_);
          asio::async_connect(
              self->tcp_, results,
              asio::bind_executor(self->strand_, [self, attempt](boost::system::error_code ec,
                                                                 const asio::ip::tcp::endpoint&) {
                if (ec) return self->Failed(attempt, ec);
                // A failure to set the option is ignored: the connection still works, though small
                // lines may then be held back.
                boost::system::error_code ignored;
                self->tcp_.set_option(asio::ip::tcp::no_delay(true), ignored);
                self->Succeeded(attempt, GenericSocket(std::move(self->tcp_)));
              }));
        }));
  }

  // Starts no retry itself. Cancelling and closing make the pending operation complete with an
  // error, and its handler calls Failed, which does the counting and the pause.
  void TimeOut(std::uint64_t attempt) {
    // The number catches a timeout arriving during a later attempt; dialling_ catches one arriving
    // in the pause, when attempts_ has not yet moved on.
    if (attempt != attempts_ || !dialling_) return;  // that attempt has ended already
    timed_out_ = true;
    resolver_.cancel();
    boost::system::error_code ec;
    tcp_.close(ec);
    unix_.close(ec);
  }

  void Succeeded(std::uint64_t attempt, GenericSocket socket) {
    dialling_ = false;
    clock_->Cancel(timer_);
    // The connection gets the same clock strand that Finish posts the callback to.
    auto conn = NewServerConn(std::move(socket), clock_, settings_);
    Finish(ConnectResult(std::move(conn)));
  }

  void Failed(std::uint64_t attempt, boost::system::error_code ec) {
    dialling_ = false;
    clock_->Cancel(timer_);
    // After a timeout the error code only says that the operation was cancelled, so the flag picks
    // the message.
    last_error_ = timed_out_ ? std::string("i/o timeout") : ec.message();
    // attempts_ already includes the attempt that just failed, so a limit of 27 means 27 dials and
    // 26 pauses. A limit of zero or less still allows one dial; clamping before the cast keeps a
    // negative limit from becoming a huge unsigned one.
    if (attempts_ >= static_cast<std::uint64_t>(std::max(settings_.dial_attempts, 1))) {
      Finish(std::unexpected(Errorf("failed to connect to {}: {}", target_.address, last_error_)));
      return;
    }
    // The pause runs from the failure, not from the start of the attempt, so slow failures space
    // the dials further apart.
    clock_->RunAfter(settings_.dial_pause, [self = shared_from_this()] {
      asio::post(self->strand_, [self] { self->Attempt(); });
    });
  }

  // Moves done_ out, so it may run only once per dialer; each path that calls it schedules nothing
  // further.
  void Finish(ConnectResult r) {
    // The task keeps the strand alive: this dialer may be gone before it runs, and a strand
    // that goes away drops what was scheduled on it.
    clock_->Post([clock = clock_, done = std::move(done_), r = std::move(r)]() mutable {
      done(std::move(r));
    });
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<clock::Clock> clock_;
  NetworkAddress target_;
  std::string host_, port_;  // a TCP target's, split once
  ConnSettings settings_;
  std::function<void(ConnectResult)> done_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket tcp_;
  asio::local::stream_protocol::socket unix_;
  // Both the count of dials made and the identity of the current one, which late handlers compare
  // with their own copy.
  std::uint64_t attempts_ = 0;
  bool timed_out_ = false;
  bool dialling_ = false;
  clock::TimerId timer_ = clock::kNoTimer;
  std::string last_error_;
};

}  // namespace

void AsyncConnect(asio::io_context& io, std::shared_ptr<clock::Clock> clock,
                  std::string_view address, std::function<void(ConnectResult)> done,
                  ConnSettings settings) {
  std::make_shared<Dialer>(io, std::move(clock), NetworkAndAddress(address), std::move(settings),
                           std::move(done))
      ->Start();
}

// Blocks the calling thread until the callback has run. Other threads must be running io and the
// clock: called from the only thread that runs them, it would wait forever.
ConnectResult Connect(asio::io_context& io, std::shared_ptr<clock::Clock> clock,
                      std::string_view address, ConnSettings settings) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // callback's copy also keeps the promise alive if this function returns while set_value is still
  // finishing.
  auto result = std::make_shared<std::promise<ConnectResult>>();
  auto future = result->get_future();
  AsyncConnect(
      io, std::move(clock), address, [result](ConnectResult r) { result->set_value(std::move(r)); },
      std::move(settings));
  return future.get();
}

}  // namespace quadrel::game
