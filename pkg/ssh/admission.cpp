/*
 * Keeps the count of SSH handshakes and sessions, in total and per source, under one mutex. A
 * ticket made by Arrive goes to Admit, which may turn it into a session in place, and at the end
 * to Leave, which reads the ticket's kind to know which count to give back. So Leave needs the
 * ticket as Admit left it, and a session's ticket just once.
 */
#include "pkg/ssh/admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quadrel::game::ssh {

Admission::Admission(Limits limits) : limits_(limits) {}

// Call with mu_ held. Erasing idle sources keeps the map from growing with every address seen; it
// also invalidates references to the erased entry.
void Admission::ForgetIfEmptyL(const std::string& source) {
  auto it = sources_.find(source);
  if (it != sources_.end() && it->second.sessions <= 0 && it->second.handshakes.empty()) {
    sources_.erase(it);
  }
}

Admission::Ticket Admission::Arrive(const std::string& address) {
  Ticket t;
  t.address = address;
  t.source = AddressSource(address);
  std::lock_guard lock(mu_);
  Source& here = sources_[t.source];
  const auto held = static_cast<int>(here.handshakes.size());
  if (held >= limits_.handshakes_per_source) {
    ForgetIfEmptyL(t.source);
    return t;
  }
  if (static_cast<int>(handshakes_.size()) >= limits_.max_handshakes) {
    // The source holding the most gives up its oldest, if it holds enough more.
    Source* victim = nullptr;
    for (auto& [name, source] : sources_) {
      // On a tie the first source in key order stays the victim.
      if (victim == nullptr || source.handshakes.size() > victim->handshakes.size()) {
        victim = &source;
      }
    }
    // With held 0 the victim needs 2, leaving both at 1; a gap of one would only swap their
    // places.
    if (victim == nullptr || static_cast<int>(victim->handshakes.size()) < held + 2) {
      ForgetIfEmptyL(t.source);
      return t;
    }
    t.evicted = victim->handshakes.front();
    victim->handshakes.pop_front();
    // Copied, because the erase below destroys the stored string.
    std::string victim_source = handshakes_[t.evicted];
    handshakes_.erase(t.evicted);
    ForgetIfEmptyL(victim_source);
  }
  t.kind = Kind::kHandshake;
  t.id = next_id_++;
  sources_[t.source].handshakes.push_back(t.id);
  handshakes_[t.id] = t.source;
  return t;
}

std::string Admission::Admit(Ticket& ticket) {
  std::lock_guard lock(mu_);
  if (ticket.kind != Kind::kHandshake || !handshakes_.contains(ticket.id)) {
    return "quadrel: the server is busy, try again";
  }
  Source& here = sources_[ticket.source];
  // Both refusals return before any count changes, so Leave still finds a handshake to release.
  if (sessions_ >= limits_.max_sessions) {
    return fmt::format("quadrel: the server is full ({} players over SSH), try again later",
                       limits_.max_sessions);
  }
  if (here.sessions >= limits_.sessions_per_source) {
    return fmt::format("quadrel: too many sessions from your address (at most {})",
                       limits_.sessions_per_source);
  }
  std::erase(here.handshakes, ticket.id);
  handshakes_.erase(ticket.id);
  ++sessions_;
  ++here.sessions;
  ticket.kind = Kind::kSession;
  return "";
}

void Admission::Leave(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  if (ticket.kind == Kind::kHandshake) {
    if (!handshakes_.erase(ticket.id)) return;  // evicted: already given up
    auto it = sources_.find(ticket.source);
    if (it != sources_.end()) std::erase(it->second.handshakes, ticket.id);
  } else if (ticket.kind == Kind::kSession) {
    --sessions_;
    auto it = sources_.find(ticket.source);
    if (it != sources_.end()) --it->second.sessions;
  } else {
    return;
  }
  ForgetIfEmptyL(ticket.source);
}

int Admission::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

int Admission::Handshakes() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(handshakes_.size());
}

std::string SourceAddress(std::string_view peer) {
  if (auto zone = peer.find('%'); zone != std::string_view::npos) peer = peer.substr(0, zone);
  constexpr std::string_view kMapped = "::ffff:";
  // The dot tells a mapped IPv4 address from plain hex: "::ffff:abcd" stays whole.
  if (peer.starts_with(kMapped) && peer.find('.') != std::string_view::npos) {
    return std::string(peer.substr(kMapped.size()));
  }
  return std::string(peer);
}

std::string AddressSource(std::string_view address) {
  std::string text(address);
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return text;
  // Clears the low 64 bits; inet_ntop then gives one spelling, so "2001:DB8::1" and "2001:db8::2"
  // both become "2001:db8::/64".
  std::memset(v6 + 8, 0, 8);
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, v6, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

}  // namespace quadrel::game::ssh
