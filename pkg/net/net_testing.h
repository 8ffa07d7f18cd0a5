#pragma once
// Test helpers for the server's integration tests: an io_context run by a pool of threads,
// and a scripted protocol client that speaks raw JSON lines over a real socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/base/temp_dir.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/clock/clock.h"
#include "pkg/clock/manual_clock.h"

namespace quadrel::game::testing {

// A fresh directory for socket files, removed with everything in it at the end of the test;
// below /tmp when $TMPDIR is too long for the sockets' paths.
class TempDir {
 public:
  TempDir() {
    auto made = MakeTempDir(SocketTempRoot(), "quadrel-test-");
    if (!made) throw std::runtime_error(made.error().What());
    path_ = std::move(*made);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Polls pred until it holds or timeout passes (real time); gives its last value. For state
// that changes on io threads: wait for the state itself, with a generous deadline.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The descriptor of this process's socket at the other end of the connected socket fd (the
// server's side of a test client's connection), or -1. Found by its addresses, so that a
// test can read back the options the server set on a socket it never hands out.
inline int PeerSocketInProcess(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return -1;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int other = std::stoi(entry.path().filename().string());
    if (other == fd) continue;
    sockaddr_storage local{}, remote{};
    socklen_t local_len = sizeof local, remote_len = sizeof remote;
    if (::getsockname(other, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (::getpeername(other, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) continue;
    if (local_len == theirs_len && std::memcmp(&local, &theirs, local_len) == 0 &&
        remote_len == mine_len && std::memcmp(&remote, &mine, remote_len) == 0) {
      return other;
    }
  }
  return -1;
}

// An io_context served by `threads` threads until destruction.
class IoPool {
 public:
  explicit IoPool(int threads = 2)
      : work_(boost::asio::make_work_guard(io_)), clock_(clock::NewAsioClock(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoPool() { Stop(); }
  void Stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  boost::asio::io_context& io() { return io_; }
  std::shared_ptr<clock::Clock> clock() { return clock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<clock::Clock> clock_;
  std::vector<std::thread> threads_;
};

// Runs a ManualClock's due callbacks on a thread of its own, so that real sockets (whose
// completions post to the clock) make progress while virtual time stands still; Jump moves
// it forward on request.
class VirtualPump {
 public:
  explicit VirtualPump(std::shared_ptr<clock::ManualClock> clock)
      : clock_(std::move(clock)), thread_([this] { Loop(); }) {}
  ~VirtualPump() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  // Moves virtual time forward by d and returns once every callback due by then has run.
  void Jump(clock::Duration d) {
    std::unique_lock lock(mu_);
    pending_ += d;
    ++requests_;
    auto want = requests_;
    done_cv_.wait(lock, [&] { return served_ >= want; });
  }

 private:
  void Loop() {
    for (;;) {
      clock::Duration d{};
      std::uint64_t upto;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        d = std::exchange(pending_, clock::Duration::zero());
        upto = requests_;
      }
      clock_->Advance(d);
      {
        std::lock_guard lock(mu_);
        served_ = upto;
      }
      done_cv_.notify_all();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::shared_ptr<clock::ManualClock> clock_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  clock::Duration pending_{};
  std::uint64_t requests_ = 0;
  std::uint64_t served_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// A blocking client of raw lines with time-outs on every read.
class LineClient {
 public:
  // "host:port" over TCP (IPv4 literal host, empty for loopback) or a path over a Unix socket.
  explicit LineClient(const std::string& address) {
    if (address.find('/') != std::string::npos) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, address.c_str(), sizeof sa.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail(address);
    } else {
      auto colon = address.rfind(':');
      std::string host = address.substr(0, colon);
      if (host.empty() || host == "::" || host == "0.0.0.0") host = "127.0.0.1";
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
      ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail(address);
    }
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Sends text as it is (add the line feed yourself, or use SendLine).
  bool SendRaw(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool SendLine(std::string_view line) { return SendRaw(std::string(line) + "\n"); }

  // The next line, or nullopt at the end of the stream or after the time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one satisfies match.
  // Gives the matching line, or nullopt (the lines seen are kept in Seen()).
  std::optional<std::string> ReadUntil(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      seen_.push_back(*line);
      if (match(*line)) return line;
    }
  }
  std::optional<std::string> ReadUntilContains(std::string_view text,
                                               std::chrono::milliseconds timeout) {
    return ReadUntil([&](const std::string& l) { return l.find(text) != std::string::npos; },
                     timeout);
  }
  // True once the server has closed the stream (waits at most timeout for it).
  bool Closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = ReadLine(left);
      if (line) {
        seen_.push_back(*line);
        continue;
      }
      return eof_;
    }
    return eof_;
  }

  const std::vector<std::string>& Seen() const { return seen_; }
  int fd() const { return fd_; }

 private:
  [[noreturn]] void Fail(const std::string& address) {
    throw std::runtime_error("cannot connect to " + address + ": " + std::strerror(errno));
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  std::vector<std::string> seen_;
};

}  // namespace quadrel::game::testing
