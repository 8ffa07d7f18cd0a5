/*
 * Turns raw socket addresses into the address text, source and loopback flag of a TcpPeer, and
 * sets TCP options on descriptors it does not own. PeerOfSocket asks the kernel for the remote
 * address and hands it to PeerOf, which sorts by family. Plain and IPv4-mapped addresses both end
 * in V4Peer, so one IPv4 host has the same source either way. No state is kept between calls.
 */
#include "pkg/net/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

#include <fmt/format.h>

namespace quadrel::game {

namespace {

bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

std::string V4Text(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string V6Text(const in6_addr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return text;
}

TcpPeer V4Peer(const in_addr& a, std::uint16_t port) {
  TcpPeer p;
  p.source = V4Text(a);
  p.address = fmt::format("{}:{}", p.source, port);
  p.loopback = (ntohl(a.s_addr) >> 24) == 127;
  return p;
}

}  // namespace

bool SetNoDelay(int fd) { return SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

bool SetAcceptedTcpOptions(int fd, const TcpKeepAlive& keep_alive) {
  bool ok = SetNoDelay(fd);
  // The call stands left of && so that it runs even after an earlier refusal; with ok first, the
  // remaining options would be skipped.
  ok = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && ok;
  ok = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keep_alive.idle.count())) && ok;
  ok = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keep_alive.interval.count())) && ok;
  ok = SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, keep_alive.count) && ok;
  return ok;
}

std::optional<TcpPeer> PeerOf(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return V4Peer(v4.sin_addr, ntohs(v4.sin_port));
  }
  if (address->sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return std::nullopt;
  }
  sockaddr_in6 v6;
  std::memcpy(&v6, address, sizeof v6);
  const std::uint16_t port = ntohs(v6.sin6_port);
  // A listener on every interface takes IPv4 peers as mapped addresses.
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    // Bytes 12 to 15 of a mapped address are the IPv4 address, already in network order.
    in_addr a;
    std::memcpy(&a, &v6.sin6_addr.s6_addr[12], sizeof a);
    return V4Peer(a, port);
  }
  TcpPeer p;
  p.address = fmt::format("[{}]:{}", V6Text(v6.sin6_addr), port);
  in6_addr network = v6.sin6_addr;
  // Clearing the low 8 bytes leaves the network half, so all hosts of one /64 share a source while
  // p.address keeps the full host.
  std::memset(&network.s6_addr[8], 0, 8);
  p.source = V6Text(network) + "/64";
  p.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  return p;
}

std::optional<TcpPeer> PeerOfSocket(int fd) {
  sockaddr_storage ss{};
  socklen_t length = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &length) != 0) return std::nullopt;
  return PeerOf(reinterpret_cast<const sockaddr*>(&ss), length);
}

}  // namespace quadrel::game
