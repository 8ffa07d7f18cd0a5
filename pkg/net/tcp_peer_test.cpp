/*
 * Feeds hand-built socket addresses to PeerOf without opening a socket. One test runs a table of
 * addresses through the Peer helper and compares all three TcpPeer fields; the other passes input
 * that must give nullopt.
 */
#include "pkg/net/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

namespace quadrel::game {
namespace {

std::optional<TcpPeer> Peer(const std::string& ip, std::uint16_t port) {
  if (ip.find(':') == std::string::npos) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a.sin_addr), 1) << ip;
    return PeerOf(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr), 1) << ip;
  return PeerOf(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

TEST(TcpPeerTest, SourceIsTheAddressOrItsSlash64) {
  struct Case {
    std::string ip;
    std::string address, source;
    bool loopback;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7:4000", "192.0.2.7", false},
      {"127.0.0.1", "127.0.0.1:4000", "127.0.0.1", true},
      {"127.3.4.5", "127.3.4.5:4000", "127.3.4.5", true},
      // A listener on every interface sees IPv4 peers mapped into IPv6.
      {"::ffff:192.0.2.7", "192.0.2.7:4000", "192.0.2.7", false},
      {"::ffff:127.0.0.1", "127.0.0.1:4000", "127.0.0.1", true},
      // Every address of one /64 is one source.
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:4000",
       "2001:db8:1:2::/64", false},
      {"2001:db8:1:2::1", "[2001:db8:1:2::1]:4000", "2001:db8:1:2::/64", false},
      {"2001:db8:1:3::1", "[2001:db8:1:3::1]:4000", "2001:db8:1:3::/64", false},
      {"::1", "[::1]:4000", "::/64", true},
  };
  for (const auto& c : cases) {
    auto p = Peer(c.ip, 4000);
    // ASSERT rather than EXPECT: the lines below dereference p, so an empty one must end the test.
    ASSERT_TRUE(p.has_value()) << c.ip;
    EXPECT_EQ(p->address, c.address) << c.ip;
    EXPECT_EQ(p->source, c.source) << c.ip;
    EXPECT_EQ(p->loopback, c.loopback) << c.ip;
  }
}

TEST(TcpPeerTest, NoPeerForOtherFamiliesOrShortAddresses) {
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  // sockaddr_un is longer than both IP structures, so it is the family and not the length that
  // refuses it.
  EXPECT_FALSE(PeerOf(reinterpret_cast<const sockaddr*>(&u), sizeof u).has_value());
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // The whole sockaddr_in6 is there, but the length claims only a sockaddr_in, so the length check
  // is what refuses it.
  EXPECT_FALSE(PeerOf(reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in)).has_value());
  EXPECT_FALSE(PeerOf(nullptr, 0).has_value());
}

}  // namespace
}  // namespace quadrel::game
