#pragma once
// One listening address of the server: accepts streams on the io_context and hands each,
// wrapped as a Conn, to the owner. Each connection is placed where the clock places its
// next strand: with an AsioPool's clock, its socket and strand go onto the pool's
// contexts in turn. Asio stays in the source file.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/net/conn.h"
#include "pkg/net/tcp_peer.h"
#include "pkg/wire/address.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::game {

inline constexpr int kDefaultMaxConnectionsPerSource = 16;

struct ListenerOptions {
  ConnSettings conn;
  // Most TCP connections open at once from one source (an IPv4 address, or an IPv6 /64:
  // TcpPeer::source); one more is closed as soon as it is accepted. 0: no cap.
  int max_per_source = kDefaultMaxConnectionsPerSource;
  // Peers on this machine (loopback) are not counted: the SSH front end's players arrive
  // that way when the server has no socket. Tests on loopback count them.
  bool count_loopback = false;
  // Every accepted TCP socket probes a silent peer so, and sends without delay.
  TcpKeepAlive keep_alive;
  // Pause after a failed accept (out of descriptors, say) before the next try, so a
  // persistent failure does not spin a thread.
  clock::Duration accept_backoff = std::chrono::milliseconds(100);
  // Told of the first failure of a run of failed accepts, and of refused connections (at
  // most one line a minute, with the count of the others); may be empty.
  std::function<void(std::string)> log;
};

class Listener {
 public:
  using Accepted = std::function<void(std::shared_ptr<Conn>)>;

  // Opens the address (NetworkAndAddress form). A Unix socket path that exists already is
  // an error, so a running server's socket is never taken over.
  static std::expected<std::shared_ptr<Listener>, Error> Open(boost::asio::io_context& io,
                                                              std::shared_ptr<clock::Clock> clock,
                                                              std::string_view address,
                                                              ListenerOptions options);
  ~Listener();

  // Accepts until Close; ended runs once accepting has stopped for good.
  void Start(Accepted accepted, std::function<void()> ended = {});
  // Stops accepting; a Unix socket's file is removed. Idempotent.
  void Close();

  // The network and the bound address (a TCP port 0 is replaced by the port chosen).
  NetworkAddress Address() const;

  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// A listening TCP socket of its own for a front end that does not use Asio: the same host
// and port rules as Listener (an empty host is every interface), close-on-exec, blocking.
// Gives the descriptor and the bound address (a port 0 replaced by the port chosen), or the
// error "failed to listen on %s: %s".
struct ListeningSocket {
  int fd = -1;
  std::string address;
};
std::expected<ListeningSocket, Error> OpenTcpListeningSocket(std::string_view address);

}  // namespace quadrel::game
