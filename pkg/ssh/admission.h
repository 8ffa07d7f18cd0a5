#pragma once
// Who may hold an SSH connection. Each connection starts as a handshake: at most
// max_handshakes at once and handshakes_per_source from one source; more are dropped at
// once, before a byte is exchanged, so that silent or slow peers cost a bounded number of
// threads and never hold a player's place. A finished handshake asks to become a session:
// at most max_sessions at once and sessions_per_source from one source. One that may not is
// told why and keeps its handshake place until it is gone, so refusals stay bounded too.
// A source is an IPv4 address, or the /64 network of an IPv6 address (what one subscriber is
// usually given). Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quadrel::game::ssh {

class Admission {
 public:
  struct Limits {
    int max_sessions = 200;
    int sessions_per_source = 8;
    int max_handshakes = 64;
    int handshakes_per_source = 8;
  };
  enum class Kind { kDropped, kHandshake, kSession };
  struct Ticket {
    Kind kind = Kind::kDropped;
    std::string address;  // the peer's address, for log lines
    std::string source;   // what the per-source limits count
  };

  explicit Admission(Limits limits);

  // A new connection from address: a handshake, or dropped.
  Ticket Arrive(const std::string& address);
  // The handshake of ticket is over: it becomes a session and "" is given, or it stays a
  // handshake and the line the player is told is given.
  std::string Admit(Ticket& ticket);
  // The connection of ticket is gone.
  void Leave(const Ticket& ticket);

  int Sessions() const;
  int Handshakes() const;

 private:
  struct Counts {
    int sessions = 0;
    int handshakes = 0;
  };
  const Limits limits_;
  mutable std::mutex mu_;
  int sessions_ = 0;
  int handshakes_ = 0;
  std::map<std::string, Counts> per_source_;
};

// The address a peer's socket address text stands for: an IPv4 address mapped into IPv6
// counts as the IPv4 address; an IPv6 zone ("%eth0") is dropped.
std::string SourceAddress(std::string_view peer);

// What the per-source limits count for an address: an IPv4 address as it is, an IPv6
// address as its /64 network ("2001:db8:1:2::/64"); text that is neither as it is.
std::string AddressSource(std::string_view address);

}  // namespace quadrel::game::ssh
