#pragma once
// What the server sets on an accepted TCP socket, and who is at its other end: the address
// for log lines and the source that the per-address cap counts.

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

namespace quadrel::game {

// Probes of a silent peer: the first after `idle` without traffic, then every `interval`;
// after `count` unanswered probes the kernel ends the connection (a cut network is noticed
// in idle + count * interval, even while nothing is being written).
struct TcpKeepAlive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int count = 3;
};

// TCP_NODELAY (every line is small and must go out at once, not wait for the peer's
// delayed acknowledgement) and the keep-alive probes. False when the kernel refused one.
bool SetAcceptedTcpOptions(int fd, const TcpKeepAlive& keep_alive);
// TCP_NODELAY alone.
bool SetNoDelay(int fd);

struct TcpPeer {
  std::string address;  // "192.0.2.1:4000", "[2001:db8::1]:4000"
  // An IPv4 address (one mapped into IPv6 counts as IPv4), or the /64 network of an IPv6
  // address ("2001:db8:1:2::/64"): what one subscriber is usually given.
  std::string source;
  bool loopback = false;  // 127.0.0.0/8 or ::1: this machine
};

// The peer of an IPv4 or IPv6 socket address; nullopt for any other family.
std::optional<TcpPeer> PeerOf(const sockaddr* address, socklen_t length);
// The same for a connected socket.
std::optional<TcpPeer> PeerOfSocket(int fd);

}  // namespace quadrel::game
