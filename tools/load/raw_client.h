#pragma once
// A blocking protocol client on a plain socket, for what the bots cannot be: a peer that
// joins and then never reads, and a probe that asks for the server's totals.

#include <chrono>
#include <optional>
#include <string>

namespace quadrel::load {

class RawClient {
 public:
  // Connects to address (NetworkAndAddress form); check Ok().
  explicit RawClient(const std::string& address);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Ok() const { return fd_ >= 0; }
  // Writes line and a line feed; false once the peer has gone.
  bool Send(const std::string& line);
  // The next line, waiting at most timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string in_;
};

}  // namespace quadrel::load
