#pragma once
// Who may hold an SSH session: at most max_sessions at once and max_per_address from one
// source address. A connection over a limit is still taken through the handshake so that it
// can be told why, but only while few such refusals are under way; beyond those it is dropped
// at once, so a flood costs no more than a few handshakes. Thread-safe.

#include <map>
#include <mutex>
#include <string>

namespace quadrel::game::ssh {

inline constexpr int kMaxRefusals = 16;

class Admission {
 public:
  enum class Kind { kAdmitted, kRefused, kDropped };
  struct Ticket {
    Kind kind = Kind::kDropped;
    std::string address;
    std::string reason;  // the line a refused session is told
  };

  Admission(int max_sessions, int max_per_address, int max_refusals = kMaxRefusals);

  // An admitted or refused ticket holds its place until Leave.
  Ticket Enter(const std::string& address);
  void Leave(const Ticket& ticket);

  int Sessions() const;

 private:
  const int max_sessions_;
  const int max_per_address_;
  const int max_refusals_;
  mutable std::mutex mu_;
  int sessions_ = 0;
  int refusals_ = 0;
  std::map<std::string, int> per_address_;
};

// The address a peer's socket address text stands for: an IPv4 address mapped into IPv6
// counts as the IPv4 address.
std::string SourceAddress(std::string_view peer);

}  // namespace quadrel::game::ssh
