#pragma once
// The optional HTTP pages a program serves about itself: an index, a CPU profile taken on
// request and a page of run-time figures. Shared by the server and the client; whatever the
// owner wants to report beyond threads, memory and uptime comes from a callback.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quadrel::game {

// One line of the figures page, e.g. {"games", "3"}.
struct DebugFigure {
  std::string name;
  std::string value;
};

struct DebugServerOptions {
  // "host:port", ":port" (every interface) or "[v6-host]:port" (SplitHostPort's listening
  // rule); port 0 picks a free one.
  std::string address;
  // Called for every request of the figures page, on an HTTP thread.
  std::function<std::vector<DebugFigure>()> figures;
  // When set, the page /recordings lists what this gives (e.g. the newest recorded matches,
  // name and size), one line each; called on an HTTP thread.
  std::function<std::vector<DebugFigure>()> recordings;
  // Receives the warning about a non-loopback address; may be empty.
  std::function<void(std::string)> log;
  // Uptime is counted from here.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// True for "localhost", 127.0.0.0/8 and ::1; an empty host (every interface) is not.
bool IsLoopbackHost(std::string_view host);

// Threads and resident memory of this process, read from /proc; empty values when unknown.
std::vector<DebugFigure> ProcessFigures();

class DebugServer {
 public:
  // Binds the address and serves on threads of its own until Stop or destruction.
  static std::expected<std::unique_ptr<DebugServer>, Error> Start(DebugServerOptions options);

  ~DebugServer();
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;

  // The bound port (useful when the address asked for port 0).
  int Port() const;
  void Stop();

  // True while a request of any debug server of this process holds the CPU profiler.
  static bool Profiling();

  // Longest profile a request may ask for, in seconds.
  static constexpr int kMaxProfileSeconds = 300;

 private:
  struct Impl;
  explicit DebugServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quadrel::game
