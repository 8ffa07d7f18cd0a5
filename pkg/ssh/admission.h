#pragma once
// Who may hold an SSH connection. Each connection starts as a handshake: at most
// max_handshakes at once and handshakes_per_source from one source; past the second a
// connection is dropped at once, before a byte is exchanged. Past the first, a newcomer
// takes the place of the oldest handshake of the source that holds the most, when that
// source holds at least two more than the newcomer's: silent or slow peers from a few
// sources can hold the pool, but never keep a newcomer from another source out of it. A
// finished handshake asks to become a session: at most max_sessions at once and
// sessions_per_source from one source. One that may not is told why and keeps its handshake
// place until it is gone, so refusals stay bounded too. A source is an IPv4 address, or the
// /64 network of an IPv6 address (what one subscriber is usually given). Thread-safe.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
    std::uint64_t id = 0;
    std::string address;  // the peer's address, for log lines
    std::string source;   // what the per-source limits count
    // The handshake whose place this one took (0: none): its connection is to be cut.
    std::uint64_t evicted = 0;
  };

  explicit Admission(Limits limits);

  // A new connection from address: a handshake, or dropped.
  Ticket Arrive(const std::string& address);
  // The handshake of ticket is over: it becomes a session and "" is given, or it stays a
  // handshake (or was evicted) and the line the player is told is given.
  std::string Admit(Ticket& ticket);
  // The connection of ticket is gone.
  void Leave(const Ticket& ticket);

  int Sessions() const;
  int Handshakes() const;

 private:
  struct Source {
    std::deque<std::uint64_t> handshakes;  // oldest first
    int sessions = 0;
  };
  void ForgetIfEmptyL(const std::string& source);
  const Limits limits_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  int sessions_ = 0;
  std::map<std::string, Source> sources_;
  std::unordered_map<std::uint64_t, std::string> handshakes_;  // id -> source
};

// The address a peer's socket address text stands for: an IPv4 address mapped into IPv6
// counts as the IPv4 address; an IPv6 zone ("%eth0") is dropped.
std::string SourceAddress(std::string_view peer);

// What the per-source limits count for an address: an IPv4 address as it is, an IPv6
// address as its /64 network ("2001:db8:1:2::/64"); text that is neither as it is.
std::string AddressSource(std::string_view address);

}  // namespace quadrel::game::ssh
