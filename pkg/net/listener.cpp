/*
 * Binds a TCP or Unix socket and hands each connection it admits to the owner as a Conn. Open
 * binds, Start begins the first accept, and each successful accept begins the next before handing
 * its own connection over, while a failed one pauses first. One mutex guards this state, and the
 * owner's callbacks run after it is released, so they may call back into the listener. Close
 * leaves the outstanding accept or pause to report the end.
 */
#include "pkg/net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "pkg/base/host_port.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/net/conn_asio.h"

namespace quadrel::game {

namespace asio = boost::asio;
using generic_stream = asio::generic::stream_protocol;
using generic_acceptor = asio::basic_socket_acceptor<generic_stream>;

namespace {

constexpr clock::Duration kRefusalLogWindow = std::chrono::seconds(60);

}  // namespace

// Handlers and timers in flight hold it too, so it outlives a Listener destroyed meanwhile.
// AcceptL, AdmitTcpL and TakeEndedL are called with mu held.
struct Listener::Impl : std::enable_shared_from_this<Impl> {
  // Open TCP connections by source. Shared with the connections' close callbacks, which may
  // run after the listener has gone.
  struct SourceCounts {
    std::mutex mu;
    std::map<std::string, int> open;  // only sources with a connection open
  };

  Impl(asio::io_context& io, std::shared_ptr<clock::Clock> clock, ListenerOptions options)
      : clock(std::move(clock)), options(std::move(options)), acceptor(io) {}

  std::shared_ptr<clock::Clock> clock;
  ListenerOptions options;
  NetworkAddress address;
  std::string unix_path;  // empty for TCP

  std::mutex mu;
  generic_acceptor acceptor;
  Accepted accepted;
  std::function<void()> ended;
  bool closed = false;
  bool waiting = false;  // an accept or a back-off pause is outstanding
  bool ended_called = false;
  bool failing = false;
  const std::shared_ptr<SourceCounts> sources = std::make_shared<SourceCounts>();
  // Refusals logged at most once per window; the others are counted.
  std::optional<clock::TimePoint> refusal_logged;
  std::uint64_t refusals_unlogged = 0;

  void AcceptL();
  // A TCP socket just accepted: counted against its source and given its options, or
  // refused (closed; gives the log line to write, if any). Under mu.
  bool AdmitTcpL(generic_stream::socket& socket, std::string& log_line,
                 std::function<void()>& release);
  void OnAccept(const boost::system::error_code& ec, generic_stream::socket socket,
                std::shared_ptr<clock::Clock> strand);
  // The ended callback if accepting has stopped for good and nobody was told yet.
  std::function<void()> TakeEndedL();
};

// Returns the callback instead of running it, so the caller can unlock first. The result is empty
// until it is time to tell, and again once handed out; an owner that gave no callback gets a
// no-op.
std::function<void()> Listener::Impl::TakeEndedL() {
  if (!closed || waiting || ended_called) return {};
  ended_called = true;
  return ended ? ended : [] {};
}

void Listener::Impl::AcceptL() {
  waiting = true;
  // The next connection goes where the clock places its next strand (a pool spreads them
  // over its io_contexts), its socket on the same io_context.
  auto strand = clock->MakeStrand();
  auto handler = [self = shared_from_this(), strand](const boost::system::error_code& ec,
                                                     generic_stream::socket socket) {
    self->OnAccept(ec, std::move(socket), strand);
  };
  // The socket is created on the strand's io_context, though the handler still runs on the
  // acceptor's. A clock with no io_context behind it gives null, and the socket then shares the
  // acceptor's.
  if (asio::io_context* io = clock::AsioContextOf(*strand)) {
    acceptor.async_accept(asio::any_io_executor(io->get_executor()), std::move(handler));
  } else {
    acceptor.async_accept(std::move(handler));
  }
}

void Listener::Impl::OnAccept(const boost::system::error_code& ec, generic_stream::socket socket,
                              std::shared_ptr<clock::Clock> strand) {
  std::unique_lock lock(mu);
  waiting = false;
  if (closed) {
    auto end = TakeEndedL();
    lock.unlock();
    if (end) end();
    return;
  }
  if (ec) {
    bool first = !failing;
    failing = true;
    // The pause counts as outstanding, so a Close during it leaves the end to the timer below,
    // told when the pause is over.
    waiting = true;
    clock->RunAfter(options.accept_backoff, [self = shared_from_this()] {
      std::unique_lock lock(self->mu);
      self->waiting = false;
      if (self->closed) {
        auto end = self->TakeEndedL();
        lock.unlock();
        if (end) end();
        return;
      }
      self->AcceptL();
    });
    lock.unlock();
    if (first && options.log) {
      options.log(
          fmt::format("failed to accept on {}: {}; trying again", address.address, ec.message()));
    }
    return;
  }
  failing = false;
  std::string log_line;
  std::function<void()> release;
  const bool admitted = unix_path.empty() ? AdmitTcpL(socket, log_line, release) : true;
  // Accepting resumes before this connection is set up, so a slow callback does not hold up the
  // next one. With several threads on the io_context, accepted may therefore run concurrently with
  // itself.
  AcceptL();
  lock.unlock();
  if (!log_line.empty() && options.log) options.log(std::move(log_line));
  if (!admitted) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto conn = NewServerConn(std::move(socket), std::move(strand), options.conn);
  // Hooked up before the owner sees the connection, so its place is given back even if the owner
  // closes it at once.
  if (release) conn->OnClose(std::move(release));
  accepted(std::move(conn));
}

bool Listener::Impl::AdmitTcpL(generic_stream::socket& socket, std::string& log_line,
                               std::function<void()>& release) {
  const int fd = socket.native_handle();
  const auto peer = PeerOfSocket(fd);
  if (peer && options.max_per_source > 0 && (!peer->loopback || options.count_loopback)) {
    std::lock_guard counts(sources->mu);
    // A new source starts at 0, below any cap that gets here, so a refusal never leaves an entry
    // without a connection. With a cap of 2, counts 0 and 1 are admitted, and a third connection
    // finds 2 and is refused.
    int& open = sources->open[peer->source];
    if (open >= options.max_per_source) {
      const auto now = clock->Now();
      // One window serves all sources. With refusals at 0, 10 and 70 seconds, the first is logged,
      // the second only counted, and the third logged with "1 more refused", which resets the
      // count.
      if (!refusal_logged || now - *refusal_logged >= kRefusalLogWindow) {
        refusal_logged = now;
        log_line = fmt::format("refused connection from {}: {} connections from {} already open",
                               peer->address, open, peer->source);
        if (const auto others = std::exchange(refusals_unlogged, 0); others > 0) {
          log_line += fmt::format(" ({} more refused since the last such line)", others);
        }
      } else {
        ++refusals_unlogged;
      }
      return false;
    }
    ++open;
    // Captures the counts and not the Impl, so an open connection does not keep a closed
    // listener's state alive. Erasing at zero keeps the map from growing with every source ever
    // seen.
    release = [sources = sources, source = peer->source] {
      std::lock_guard counts(sources->mu);
      auto it = sources->open.find(source);
      if (it != sources->open.end() && --it->second <= 0) sources->open.erase(it);
    };
  }
  // A failure here costs only latency or a late end: the connection is served all the same.
  SetAcceptedTcpOptions(fd, options.keep_alive);
  return true;
}

namespace {

// Binds and listens on the first endpoint that takes it; gives the host as split.
std::expected<std::string, Error> BindTcp(generic_acceptor& acceptor, asio::io_context& io,
                                          std::string_view address) {
  auto split = SplitHostPort(address, PortUse::kListen);
  if (!split) return std::unexpected(split.error());
  const auto& [host, port] = *split;

  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in, or IPv4 alone where there is no IPv6.
    endpoints.emplace_back(asio::ip::tcp::v6(), port);
    endpoints.emplace_back(asio::ip::tcp::v4(), port);
  } else {
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results =
        resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::passive, ec);
    if (ec) return std::unexpected(Error{ec.message()});
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  boost::system::error_code last = asio::error::host_not_found;
  // The first endpoint to pass every step wins; a failed step skips the rest. Without IPv6, the
  // empty host's v6 open fails and v4 is tried. The acceptor is closed between tries because an
  // open one cannot be opened again.
  for (const auto& ep : endpoints) {
    boost::system::error_code ec;
    generic_stream::endpoint gep(ep);
    acceptor.open(gep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Must come before bind. Only the empty host asks for mapped IPv4; an explicit IPv6 address
    // keeps the system's setting.
    if (!ec && ep.address().is_v6() && host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor.bind(gep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return host;
    last = ec;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return std::unexpected(Error{last.message()});
}

std::expected<void, Error> BindUnix(generic_acceptor& acceptor, const std::string& path) {
  boost::system::error_code ec;
  generic_stream::endpoint gep{asio::local::stream_protocol::endpoint(path)};
  acceptor.open(gep.protocol(), ec);
  // Nothing is unlinked first, so bind fails on a path that exists and leaves that file as it was.
  if (!ec) acceptor.bind(gep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(Error{ec.message()});
  }
  return {};
}

std::string BoundTcpAddress(generic_acceptor& acceptor, std::string_view host) {
  // The port is read back because 0 makes the kernel choose: port 0 may come back as 40123. The
  // generic endpoint has no port accessor, so the family picks the sockaddr type, whose port is in
  // network byte order.
  auto ep = acceptor.local_endpoint();
  int port = 0;
  if (ep.data()->sa_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(ep.data())->sin_port);
  } else if (ep.data()->sa_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(ep.data())->sin6_port);
  }
  return JoinHostPort(host, static_cast<std::uint16_t>(port));
}

}  // namespace

std::expected<std::shared_ptr<Listener>, Error> Listener::Open(asio::io_context& io,
                                                               std::shared_ptr<clock::Clock> clock,
                                                               std::string_view address,
                                                               ListenerOptions options) {
  auto impl = std::make_shared<Impl>(io, std::move(clock), std::move(options));
  impl->address = NetworkAndAddress(address);
  std::expected<void, Error> bound;
  if (impl->address.network == "unix") {
    bound = BindUnix(impl->acceptor, impl->address.address);
    // Set only after a successful bind, so a path that could not be bound is never recorded for
    // Close to remove.
    if (bound) impl->unix_path = impl->address.address;
  } else if (auto host = BindTcp(impl->acceptor, io, impl->address.address)) {
    impl->address.address = BoundTcpAddress(impl->acceptor, *host);
  } else {
    bound = std::unexpected(host.error());
  }
  if (!bound) {
    return std::unexpected(
        Errorf("failed to listen on {}: {}", impl->address.address, bound.error().What()));
  }
  return std::make_shared<Listener>(std::move(impl));
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// ended may still run after this, from a handler that holds the Impl, so it must not rely on the
// Listener.
Listener::~Listener() { Close(); }

void Listener::Start(Accepted accepted, std::function<void()> ended) {
  std::unique_lock lock(impl_->mu);
  // Stored before AcceptL, as the handler can run on another thread at once. Call Start once: a
  // second call would begin a second accept.
  impl_->accepted = std::move(accepted);
  impl_->ended = std::move(ended);
  if (impl_->closed) {
    auto end = impl_->TakeEndedL();
    lock.unlock();
    if (end) end();
    return;
  }
  impl_->AcceptL();
}

void Listener::Close() {
  std::unique_lock lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ignored;
  // Cancels a pending accept, whose handler then finds closed set. A back-off pause is not cut
  // short, so with the default 100 ms the end may come that much later.
  impl_->acceptor.close(ignored);
  if (!impl_->unix_path.empty()) ::unlink(impl_->unix_path.c_str());
  // Before Start nobody waits to be told; after it, the pending accept's handler tells.
  auto end = impl_->accepted ? impl_->TakeEndedL() : nullptr;
  lock.unlock();
  if (end) end();
}

NetworkAddress Listener::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->address;
}

std::expected<ListeningSocket, Error> OpenTcpListeningSocket(std::string_view address) {
  asio::io_context io;
  generic_acceptor acceptor(io);
  auto host = BindTcp(acceptor, io, address);
  if (!host) {
    return std::unexpected(
        Errorf("failed to listen on {}: {}", std::string(address), host.error().What()));
  }
  ListeningSocket out;
  out.address = BoundTcpAddress(acceptor, *host);
  boost::system::error_code ec;
  // Gives up ownership, so the acceptor's destructor does not close the descriptor and the caller
  // must. The address is read before this, while the acceptor still has the socket.
  out.fd = acceptor.release(ec);
  if (ec)
    return std::unexpected(
        Errorf("failed to listen on {}: {}", std::string(address), ec.message()));
  // Asio does not open its sockets close-on-exec; client programs must not inherit this one.
  ::fcntl(out.fd, F_SETFD, FD_CLOEXEC);
  return out;
}

}  // namespace quadrel::game
