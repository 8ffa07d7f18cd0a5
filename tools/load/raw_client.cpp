/*
 * Exchanges lines with a server over one blocking socket. The constructor connects, and an fd_ of
 * -1 marks a failure, which Send and ReadLine test before they use the socket. Bytes received
 * beyond the line being returned wait in in_ for the next call.
 */
#include "tools/load/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "pkg/base/host_port.h"
#include "pkg/wire/address.h"

namespace quadrel::load {

RawClient::RawClient(const std::string& address) {
  const auto target = game::NetworkAndAddress(address);
  if (target.network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one that exactly fills sun_path is refused
    // too.
    if (target.address.size() >= sizeof sa.sun_path) return;
    std::memcpy(sa.sun_path, target.address.c_str(), target.address.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return;
  }
  const auto split = SplitHostPort(target.address, PortUse::kDial);
  if (!split) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(split->port);
  std::string host = split->host;
  // inet_pton reads numeric addresses and looks up no names; any other host name leaves the client
  // unconnected.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& line) {
  if (fd_ < 0) return false;
  std::string out = line + "\n";
  std::size_t done = 0;
  // send may take only part of the line, so the rest is offered again.
  while (done < out.size()) {
    const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

std::optional<std::string> RawClient::ReadLine(std::chrono::milliseconds timeout) {
  // One deadline for the whole call: a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the deadline, so a line already buffered is returned even with a timeout of
    // 0.
    if (const auto nl = in_.find('\n'); nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // wait.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    in_.append(buf, std::size_t(n));
  }
}

}  // namespace quadrel::load
