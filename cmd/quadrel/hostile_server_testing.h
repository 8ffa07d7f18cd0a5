#pragma once
// A server for the client's tests that plays a hostile peer: on a Unix socket, it reads the
// first line of every connection and answers with the lines its function gives for it, then
// keeps the connection open until the server ends.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"

namespace quadrel::client::testing {

class HostileServer {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& request)>;

  explicit HostileServer(Answer answer)
      : path_(dir_.Path("hostile.sock")), answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The same lines for every request.
  explicit HostileServer(std::vector<std::string> lines)
      : HostileServer([lines](const std::string&) { return lines; }) {}
  ~HostileServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    for (int fd : conns_) ::close(fd);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  const std::string& Address() const { return path_; }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      conns_.push_back(fd);
      std::string request;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') request += c;
      for (const auto& line : answer_(request)) (void)!::write(fd, line.data(), line.size());
    }
  }

  game::testing::TempDir dir_;
  std::string path_;
  Answer answer_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;  // the serving thread's
  std::thread thread_;
};

}  // namespace quadrel::client::testing
