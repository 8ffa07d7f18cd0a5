/*
 * Splits an address text into host and port and joins them again, with a refusal message for each
 * kind of mistake. SplitHostPort first takes the bracketed or the plain form, and both then share
 * the port checks: present, digits, range, and not 0 when dialling. Unbracketed hosts with a colon
 * go to BareIPv6, which picks the advice that fits. Several messages build their example with
 * JoinHostPort, so the address they suggest has brackets where the host needs them.
 */
#include "pkg/base/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include <fmt/format.h>

namespace quadrel {

namespace {

// The port the examples in the messages show: the game's own.
constexpr std::uint16_t kExamplePort = 1984;

std::unexpected<Error> Refused(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// True for an IPv6 address in text form, a zone ("%eth0") allowed after it.
bool IsIPv6(std::string_view text) {
  // inet_pton does not accept a zone, so "fe80::1%eth0" is tested as "fe80::1"; without a percent
  // sign the whole text is taken.
  std::string address(text.substr(0, text.find('%')));
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// The value of a text of decimal digits, stopping above the highest port; none when the
// text is empty or holds anything but digits (a sign, a space, a service name).
std::optional<std::uint32_t> PortNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Growth stops once the value passes 65535, so it is at most 655359 and cannot overflow. The
    // loop still goes on, to reject a non-digit further along.
    if (value <= 65535) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// An unbracketed host with a colon: say how the address was probably meant.
std::unexpected<Error> BareIPv6(std::string_view text, std::string_view host,
                                std::string_view port) {
  // Tried before the whole text, because "::1:1984" is itself a valid IPv6 address and would
  // otherwise be told to add a port it already has.
  if (auto number = PortNumber(port); number && *number <= 65535 && IsIPv6(host)) {
    return Refused(fmt::format("IPv6 address without brackets: use [{}]:{}", host, port));
  }
  // Reached by "::1", for example: its last colon leaves the host ":", which is no address, while
  // the whole text is one.
  if (IsIPv6(text)) {
    return Refused(
        fmt::format("IPv6 address without brackets or port: use [{}]:{}", text, kExamplePort));
  }
  return Refused(fmt::format(
      "too many colons: an IPv6 address goes in brackets before the port, as in [::1]:{}",
      kExamplePort));
}

std::unexpected<Error> MissingPort(std::string_view host) {
  return Refused(fmt::format("missing port: write it after a colon, as in {}",
                             JoinHostPort(host, kExamplePort)));
}

}  // namespace

std::expected<HostPort, Error> SplitHostPort(std::string_view text, PortUse use) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) {
      return Refused(fmt::format(
          "\"[\" without \"]\": an IPv6 address goes in brackets, as in [::1]:{}", kExamplePort));
    }
    // With "[::1]:80" the closing bracket is at index 4, so three characters from index 1 give
    // "::1".
    host = text.substr(1, close - 1);
    if (host.empty()) {
      return Refused(
          fmt::format("nothing between \"[\" and \"]\": write an address in them, as in [::1]:{}",
                      kExamplePort));
    }
    // The search stopped at the first closing bracket, so "[[::1]]:80" arrives here with the host
    // "[::1".
    if (host.find('[') != std::string_view::npos) {
      return Refused(fmt::format(
          "misplaced bracket: write one pair around the address, as in [::1]:{}", kExamplePort));
    }
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return MissingPort(host);
    if (rest.front() != ':') {
      return Refused(fmt::format("expected \":\" and a port after \"]\": use {}",
                                 JoinHostPort(host, kExamplePort)));
    }
    // Everything after the colon is taken, so "[::1]:80:90" gives the port "80:90", which fails
    // the digit check.
    port = rest.substr(1);
  } else {
    if (text.find_first_of("[]") != std::string_view::npos) {
      return Refused(fmt::format(
          "misplaced bracket: an IPv6 address goes in brackets before the port, as in [::1]:{}",
          kExamplePort));
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return MissingPort(text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return BareIPv6(text, host, port);
  }
  if (port.empty()) return MissingPort(host);
  auto number = PortNumber(port);
  if (!number) {
    if (use == PortUse::kDial) {
      return Refused(
          fmt::format("port \"{}\" is not a number: use the server's port, from 1 to 65535", port));
    }
    return Refused(fmt::format(
        "port \"{}\" is not a number: use a port from 0 to 65535 (0 picks a free one)", port));
  }
  // The message shows the text as typed, since the parsed value of a long number stops short of
  // it.
  if (*number > 65535) {
    return Refused(fmt::format("port {} is above 65535, the highest port", port));
  }
  // Compares the value and not the text, so "00" is refused as well.
  if (*number == 0 && use == PortUse::kDial) {
    return Refused(fmt::format("port 0 cannot be dialled: use the server's port, as in {}",
                               JoinHostPort(host, kExamplePort)));
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(*number)};
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace quadrel
