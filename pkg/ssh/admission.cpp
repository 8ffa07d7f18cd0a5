#include "pkg/ssh/admission.h"

#include <fmt/format.h>

namespace quadrel::game::ssh {

Admission::Admission(int max_sessions, int max_per_address, int max_refusals)
    : max_sessions_(max_sessions), max_per_address_(max_per_address), max_refusals_(max_refusals) {}

Admission::Ticket Admission::Enter(const std::string& address) {
  std::lock_guard lock(mu_);
  Ticket t;
  t.address = address;
  int& from_here = per_address_[address];
  if (sessions_ >= max_sessions_) {
    t.reason = fmt::format("quadrel: the server is full ({} players over SSH), try again later",
                           max_sessions_);
  } else if (from_here >= max_per_address_) {
    t.reason =
        fmt::format("quadrel: too many sessions from your address (at most {})", max_per_address_);
  }
  if (t.reason.empty()) {
    t.kind = Kind::kAdmitted;
    ++sessions_;
    ++from_here;
  } else if (refusals_ < max_refusals_) {
    t.kind = Kind::kRefused;
    ++refusals_;
  } else {
    t.kind = Kind::kDropped;
  }
  if (from_here == 0) per_address_.erase(address);
  return t;
}

void Admission::Leave(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  if (ticket.kind == Kind::kRefused) {
    --refusals_;
  } else if (ticket.kind == Kind::kAdmitted) {
    --sessions_;
    auto it = per_address_.find(ticket.address);
    if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
  }
}

int Admission::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::string SourceAddress(std::string_view peer) {
  constexpr std::string_view kMapped = "::ffff:";
  if (peer.starts_with(kMapped) && peer.find('.') != std::string_view::npos) {
    return std::string(peer.substr(kMapped.size()));
  }
  return std::string(peer);
}

}  // namespace quadrel::game::ssh
