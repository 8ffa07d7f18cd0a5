/*
 * Accepts the players' connections and decides by the join line whether this instance's server
 * takes the player or a relay carries the connection to the instance that holds the game. Accept
 * gives each socket to an Admission, which peeks at the lines, answers list and ping requests
 * itself, and then hands over, dials or refuses. Its steps run on its own strand, where settled_
 * marks a socket that is closed or passed on. Impl outlives the Gateway while handlers hold it;
 * its mu guards the acceptor, closed and running.
 */
#include "pkg/fleet/gateway.h"

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "pkg/clock/asio_clock.h"
#include "pkg/fleet/directory.h"
#include "pkg/fleet/fleet_view.h"
#include "pkg/net/conn_asio.h"
#include "pkg/net/listener.h"

namespace quadrel::fleet {

namespace asio = boost::asio;
using generic_stream = asio::generic::stream_protocol;
using Socket = generic_stream::socket;

struct Gateway::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, std::shared_ptr<clock::Clock> clock,
       std::shared_ptr<game::Server> server, Directory* directory,
       std::shared_ptr<RelayBook> relays, GatewaySettings settings)
      : io(io),
        clock(std::move(clock)),
        server(std::move(server)),
        directory(directory),
        relays(std::move(relays)),
        settings(std::move(settings)),
        acceptor(io) {}

  asio::io_context& io;
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<game::Server> server;
  // Not owned: it must outlive the handlers that may still call Others. Null means there are no
  // other instances.
  Directory* directory;
  std::shared_ptr<RelayBook> relays;
  const GatewaySettings settings;

  std::mutex mu;
  asio::basic_socket_acceptor<generic_stream> acceptor;
  bool closed = false;
  // Weak, so that this list does not keep a finished relay alive; CloseRelays reaches the live
  // ones through it.
  std::vector<std::weak_ptr<Relay>> running;

  void Accept();
  // Built afresh on each call, under the server's and the games' locks. An unset draining callback
  // counts as not draining.
  std::vector<FleetGame> Local() {
    return LocalGames(*server, settings.draining && settings.draining());
  }
  std::vector<InstanceRecord> Others() {
    return directory ? directory->Others() : std::vector<InstanceRecord>{};
  }
  void Log(std::string line) {
    if (settings.log) settings.log(std::move(line));
  }
  void Track(const std::shared_ptr<Relay>& r) {
    std::lock_guard lock(mu);
    // Drops the ended relays at each new one, so the list does not grow with every relay ever
    // made.
    std::erase_if(running, [](const auto& w) { return w.expired(); });
    running.push_back(r);
  }
};

namespace {

// One accepted player until its join: here, relayed, or refused.
class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // The peek buffer has two bytes above the limit, so that a line of full length still fits
  // together with its CR and LF.
  Admission(std::shared_ptr<Gateway::Impl> gw, Socket socket, std::shared_ptr<clock::Clock> home)
      : gw_(std::move(gw)),
        socket_(std::move(socket)),
        home_(std::move(home)),
        strand_(asio::make_strand(socket_.get_executor())),
        pause_(strand_),
        peek_(game::kMaxLineBytes + 2, '\0') {}

  void Start() {
    boost::system::error_code ec;
    // Peek must return at once when nothing has arrived, instead of blocking a thread of the pool.
    socket_.non_blocking(true, ec);
    join_timer_ = gw_->clock->RunAfter(gw_->settings.join_timeout, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // The clock may call from outside the strand. By the time the posted step runs, the socket
        // may already belong to a connection or a relay, hence the second look at settled_.
        asio::post(self->strand_, [self] {
          if (!self->settled_) self->Shut();
        });
      }
    });
    asio::post(strand_, [self = shared_from_this()] { self->Peek(); });
  }

 private:
  // May run twice: closing the socket ends a pending wait with an error, which leads here again,
  // and errors from a closed socket are ignored.
  void Shut() {
    settled_ = true;
    gw_->clock->Cancel(join_timer_);
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void WaitReadable() {
    socket_.async_wait(asio::socket_base::wait_read,
                       asio::bind_executor(strand_, [self = shared_from_this()](
                                                        const boost::system::error_code& ec) {
                         if (ec || self->settled_) return self->Shut();
                         self->Peek();
                       }));
  }

  // Reads without taking: the bytes stay in the socket until Consume, so a join line can still be
  // read by the server's own connection after HandOver. One call deals with one line, and the next
  // Peek starts at the line after it.
  void Peek() {
    if (settled_) return;
    boost::system::error_code ec;
    const std::size_t n = socket_.receive(asio::buffer(peek_), asio::socket_base::message_peek, ec);
    // Nothing there yet, which is no failure; zero bytes without an error, below, is the player's
    // end of stream.
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
    if (ec || n == 0) return Shut();
    std::string_view seen(peek_.data(), n);
    const auto nl = seen.find('\n');
    if (nl == std::string_view::npos) {
      if (n > game::kMaxLineBytes) return Shut();  // a line over the limit closes, as in Conn
      // Part of a line: look again shortly (the rest is usually one segment behind).
      pause_.expires_after(std::chrono::milliseconds(20));
      // A timer and not WaitReadable: the peeked part is still in the socket, so a wait for
      // readability would end at once and spin.
      pause_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (e || self->settled_) return;
        self->Peek();
      });
      return;
    }
    std::string_view line = seen.substr(0, nl);
    // Shortens only the view to decode; nl + 1 still counts the CR. For "abc\r\n" nl is 4, the
    // decoded line has 3 bytes and 5 are consumed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto decoded = game::DecodeLine(line, game::kServerDecodeLimits);
    if (!decoded) return Shut();  // as the server does with a line it cannot read
    const auto* cmd = std::get_if<game::GameCommandAny>(&*decoded);
    if (cmd) {
      if (const auto* join = std::get_if<game::GameCommandJoinGame>(cmd)) {
        // The join line is left in the socket, since Route alone knows who has to read it.
        return Route(*join, nl + 1);
      }
    }
    std::string answer;
    if (cmd && std::holds_alternative<game::GameCommandListGames>(*cmd)) {
      game::GameCommandListGames list{.Games = FleetListing(gw_->Local(), gw_->Others())};
      answer = *game::EncodeListGamesFitting(list, game::kMaxLineBytes).line;
    } else if (const auto* ping = cmd ? std::get_if<game::GameCommandPing>(cmd) : nullptr) {
      answer = *game::EncodeCommand(game::GameCommandPong{.Message = ping->Message}).line;
    }
    // Other commands that decode are taken off and left without an answer; the player stays in
    // admission until a join or the join timeout.
    if (!Consume(nl + 1)) return Shut();
    if (answer.empty()) return Peek();
    // Shared with the handler, because the buffer must live until the write ends. The next Peek
    // waits for that too, so answers keep the order of the requests.
    auto bytes = std::make_shared<std::string>(std::move(answer));
    asio::async_write(
        socket_, asio::buffer(*bytes),
        asio::bind_executor(strand_, [self = shared_from_this(), bytes](
                                         const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->Shut();
          self->Peek();
        }));
  }

  // Takes n bytes that a peek has seen off the socket.
  bool Consume(std::size_t n, std::string* into = nullptr) {
    std::string buf(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      boost::system::error_code ec;
      std::size_t k = socket_.receive(asio::buffer(buf.data() + got, n - got), 0, ec);
      // The bytes were already seen by a peek, so even a would-block here counts as a failure.
      if (ec || k == 0) return false;
      got += k;
    }
    if (into) *into = std::move(buf);
    return true;
  }

  void Route(const game::GameCommandJoinGame& join, std::size_t line_bytes) {
    // A draining instance takes no new player, here or elsewhere: it is about to go.
    if (gw_->settings.draining && gw_->settings.draining()) return Refuse();
    // A listing with a name asks for a new game, which RouteJoin keeps on this instance whatever
    // the identifier.
    auto target = RouteJoin(join.GameID, !join.Listing.Name.empty(), gw_->Local(), gw_->Others(),
                            gw_->settings.ceiling);
    if (!target) return HandOver();
    // A successful Admit takes a slot that must be released once: on a failed Consume, on a failed
    // or late dial in Dial, or by the relay's end callback.
    if (!gw_->relays->Admit()) {
      gw_->Log(fmt::format("relay ceiling reached: a join for game {} is refused", target->game));
      return Refuse();
    }
    // Unlike in HandOver the line is taken off here, because it has to be passed on to the other
    // instance as the relay's first bytes.
    std::string first;
    if (!Consume(line_bytes, &first)) {
      gw_->relays->Release();
      return Shut();
    }
    Dial(*target, std::move(first));
  }

  void HandOver() {
    // Set before the socket is moved away, so that a join timeout already queued on the strand
    // leaves it alone.
    settled_ = true;
    gw_->clock->Cancel(join_timer_);
    boost::system::error_code ec;
    // Undoes the mode set in Start before the connection takes the socket over.
    socket_.non_blocking(false, ec);
    auto conn = game::NewServerConn(std::move(socket_), home_, gw_->settings.conn);
    gw_->server->Incoming({"Anonymous", std::move(conn)});
  }

  void Refuse() {
    // As the server: the notice now, the close when the join time is up.
    stopped_reading_ = true;
    auto bytes = std::make_shared<std::string>(
        *game::EncodeCommand(
             game::GameCommandMessage{.Message = std::string(game::kJoinFailedMessage)})
             .line);
    asio::async_write(
        socket_, asio::buffer(*bytes),
        asio::bind_executor(strand_, [self = shared_from_this(), bytes](
                                         const boost::system::error_code& ec, std::size_t) {
          if (ec) self->Shut();
        }));
  }

  // Connects to the holder over a Unix socket or TCP, with pause_ as the time limit, and reports
  // to done on the strand. On a timeout the timer closes the new socket, the pending connect then
  // fails, and done gets the error like any other.
  void Dial(const JoinTarget& target, std::string first) {
    const auto where = game::NetworkAndAddress(target.address);
    auto done = [self = shared_from_this(), target, first = std::move(first)](
                    std::optional<Socket> game, std::string error) mutable {
      // Ends the time limit, so that its handler sees an error and does not touch the connected
      // socket.
      self->pause_.cancel();
      // The join time ran out during the dial and the player's socket is closed: the slot goes
      // back and the new connection is dropped.
      if (self->settled_) {
        self->gw_->relays->Release();
        return;
      }
      if (!game) {
        self->gw_->relays->Release();
        self->gw_->Log(fmt::format("failed to relay a join for game {} to {}: {}", target.game,
                                   target.address, error));
        return self->Refuse();
      }
      self->settled_ = true;
      self->gw_->clock->Cancel(self->join_timer_);
      boost::system::error_code ec;
      self->socket_.non_blocking(false, ec);
      auto relays = self->gw_->relays;
      auto relay = Relay::Start(std::move(self->socket_), std::move(*game), std::move(first),
                                self->gw_->clock, self->gw_->settings.relay,
                                [relays] { relays->Release(); });
      self->gw_->Track(relay);
    };
    // The timer is free for this: Dial is reached from a Peek, and no wait for the rest of a line
    // is pending then.
    pause_.expires_after(gw_->settings.dial_timeout);
    if (where.network == "unix") {
      auto s = std::make_shared<asio::local::stream_protocol::socket>(strand_);
      pause_.async_wait([s](const boost::system::error_code& e) {
        boost::system::error_code ignored;
        if (!e) s->close(ignored);
      });
      s->async_connect(
          asio::local::stream_protocol::endpoint(where.address),
          asio::bind_executor(
              strand_, [s, done = std::move(done)](const boost::system::error_code& ec) mutable {
                if (ec) return done(std::nullopt, ec.message());
                done(Socket(std::move(*s)), "");
              }));
      return;
    }
    // The last colon, because an IPv6 address has colons of its own: "[::1]:1985" gives host
    // "::1", once the brackets are off, and port "1985".
    const auto colon = where.address.rfind(':');
    std::string host = where.address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    const std::string port = where.address.substr(colon + 1);
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand_);
    auto s = std::make_shared<asio::ip::tcp::socket>(strand_);
    // Covers both the name lookup and the connect, so the two share one dial_timeout.
    pause_.async_wait([resolver, s](const boost::system::error_code& e) {
      boost::system::error_code ignored;
      if (e) return;
      resolver->cancel();
      s->close(ignored);
    });
    resolver->async_resolve(
        host, port,
        asio::bind_executor(strand_, [resolver, s, done = std::move(done)](
                                         const boost::system::error_code& ec,
                                         asio::ip::tcp::resolver::results_type results) mutable {
          if (ec) return done(std::nullopt, ec.message());
          // Tries the resolved addresses in turn. The handler needs no bind_executor, since the
          // socket was made on the strand and its handlers run there by default.
          asio::async_connect(*s, results,
                              [s, done = std::move(done)](const boost::system::error_code& ec,
                                                          const asio::ip::tcp::endpoint&) mutable {
                                if (ec) return done(std::nullopt, ec.message());
                                boost::system::error_code ignored;
                                // Sends short lines at once instead of gathering them; a failure
                                // costs only delay.
                                s->set_option(asio::ip::tcp::no_delay(true), ignored);
                                done(Socket(std::move(*s)), "");
                              });
        }));
  }

  std::shared_ptr<Gateway::Impl> gw_;
  Socket socket_;
  std::shared_ptr<clock::Clock> home_;  // the strand the player's connection will live on
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer pause_;
  std::string peek_;
  clock::TimerId join_timer_ = clock::kNoTimer;
  bool settled_ = false;
  bool stopped_reading_ = false;
};

}  // namespace

// Starts one accept, and its handler starts the next, so at most one is pending. The chain ends
// once closed is set, also when the call comes from the retry timer.
void Gateway::Impl::Accept() {
  // Placed as the server's listener places its connections: where the clock's next strand is.
  auto home = clock->MakeStrand();
  asio::io_context* place = clock::AsioContextOf(*home);
  auto handler = [self = shared_from_this(), home](const boost::system::error_code& ec,
                                                   Socket socket) {
    {
      // Released before Accept is called below, which locks the same mutex and would deadlock
      // otherwise. After Close the aborted accept ends here, and a socket that still came through
      // is closed as it goes out of scope.
      std::lock_guard lock(self->mu);
      if (self->closed) return;
    }
    if (ec) {
      // Out of descriptors, say: a pause instead of a spin.
      self->clock->RunAfter(std::chrono::milliseconds(100), [self] { self->Accept(); });
      return;
    }
    {
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    // The handlers that Start sets up keep the Admission alive; nothing else here refers to it.
    std::make_shared<Admission>(self, std::move(socket), home)->Start();
    self->Accept();
  };
  // Keeps Close from closing the acceptor between the check and the accept. The handler is never
  // called from within async_accept, so it can take the lock itself.
  std::lock_guard lock(mu);
  if (closed) return;
  // Accepts onto the context of home, so that the socket and the connection it may become share
  // it; without one the acceptor's own context serves.
  if (place) {
    acceptor.async_accept(asio::any_io_executor(place->get_executor()), std::move(handler));
  } else {
    acceptor.async_accept(std::move(handler));
  }
}

std::expected<std::shared_ptr<Gateway>, Error> Gateway::Listen(
    asio::io_context& io, std::shared_ptr<clock::Clock> clock, std::string_view address,
    std::shared_ptr<game::Server> server, Directory* directory, std::shared_ptr<RelayBook> relays,
    GatewaySettings settings) {
  auto listening = game::OpenTcpListeningSocket(address);
  if (!listening) return std::unexpected(listening.error());
  auto impl = std::make_shared<Impl>(io, std::move(clock), std::move(server), directory,
                                     std::move(relays), std::move(settings));
  // The bound socket tells its address family, IPv4 or IPv6, which the generic acceptor needs to
  // adopt the descriptor.
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listening->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  boost::system::error_code ec;
  impl->acceptor.assign(generic_stream(sa.ss_family, IPPROTO_TCP), listening->fd, ec);
  if (ec) {
    return std::unexpected(Error{fmt::format("failed to listen on {}: {}", address, ec.message())});
  }
  // Works only on an Impl already owned by a shared_ptr, since the handler calls shared_from_this;
  // so this cannot move into the constructor.
  impl->Accept();
  return std::make_shared<Gateway>(impl, game::NetworkAddress{"tcp", listening->address});
}

Gateway::Gateway(std::shared_ptr<Impl> impl, game::NetworkAddress address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

Gateway::~Gateway() { Close(); }

// Ends accepting only: players still in admission and running relays go on, and CloseRelays ends
// the latter. A second call does nothing, so the destructor may follow an explicit Close.
void Gateway::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

void Gateway::CloseRelays() {
  // Collects strong references under the lock and closes after it, so that no relay code runs
  // while mu is held and no relay disappears in between.
  std::vector<std::shared_ptr<Relay>> relays;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& w : impl_->running) {
      if (auto r = w.lock()) relays.push_back(std::move(r));
    }
  }
  for (const auto& r : relays) r->Close();
}

// The same list that a player gets from Peek, before it is fitted to a line.
std::vector<game::ListedGame> Gateway::Listing() {
  return FleetListing(impl_->Local(), impl_->Others());
}

}  // namespace quadrel::fleet
