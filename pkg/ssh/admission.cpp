#include "pkg/ssh/admission.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace quadrel::game::ssh {

Admission::Admission(Limits limits) : limits_(limits) {}

Admission::Ticket Admission::Arrive(const std::string& address) {
  Ticket t;
  t.address = address;
  t.source = AddressSource(address);
  std::lock_guard lock(mu_);
  Counts& here = per_source_[t.source];
  if (handshakes_ < limits_.max_handshakes && here.handshakes < limits_.handshakes_per_source) {
    t.kind = Kind::kHandshake;
    ++handshakes_;
    ++here.handshakes;
  } else if (here.sessions == 0 && here.handshakes == 0) {
    per_source_.erase(t.source);
  }
  return t;
}

std::string Admission::Admit(Ticket& ticket) {
  if (ticket.kind != Kind::kHandshake) return "quadrel: not admitted";
  std::lock_guard lock(mu_);
  Counts& here = per_source_[ticket.source];
  if (sessions_ >= limits_.max_sessions) {
    return fmt::format("quadrel: the server is full ({} players over SSH), try again later",
                       limits_.max_sessions);
  }
  if (here.sessions >= limits_.sessions_per_source) {
    return fmt::format("quadrel: too many sessions from your address (at most {})",
                       limits_.sessions_per_source);
  }
  --handshakes_;
  --here.handshakes;
  ++sessions_;
  ++here.sessions;
  ticket.kind = Kind::kSession;
  return "";
}

void Admission::Leave(const Ticket& ticket) {
  if (ticket.kind == Kind::kDropped) return;
  std::lock_guard lock(mu_);
  auto it = per_source_.find(ticket.source);
  if (it == per_source_.end()) return;
  if (ticket.kind == Kind::kHandshake) {
    --handshakes_;
    --it->second.handshakes;
  } else {
    --sessions_;
    --it->second.sessions;
  }
  if (it->second.sessions <= 0 && it->second.handshakes <= 0) per_source_.erase(it);
}

int Admission::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

int Admission::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

std::string SourceAddress(std::string_view peer) {
  if (auto zone = peer.find('%'); zone != std::string_view::npos) peer = peer.substr(0, zone);
  constexpr std::string_view kMapped = "::ffff:";
  if (peer.starts_with(kMapped) && peer.find('.') != std::string_view::npos) {
    return std::string(peer.substr(kMapped.size()));
  }
  return std::string(peer);
}

std::string AddressSource(std::string_view address) {
  std::string text(address);
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return text;
  std::memset(v6 + 8, 0, 8);
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, v6, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

}  // namespace quadrel::game::ssh
