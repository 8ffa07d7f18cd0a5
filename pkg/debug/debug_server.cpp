/*
 * Serves a small set of HTTP pages about the running process and binds them to one address. Start
 * parses the address, warns when it is not loopback, registers the routes, binds, and then runs
 * the accept loop on a thread of its own. Handlers run on the HTTP library's threads and read the
 * options held in Impl, which stay unchanged once serving begins. A profile request blocks its
 * handler while sampling, so Stop has to wake it through the condition variable before it can join
 * the serving thread. One process-wide flag keeps two servers from profiling at once.
 */
#include "pkg/debug/debug_server.h"

#include <arpa/inet.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/host_port.h"

namespace quadrel::game {

// Only literal addresses are parsed and no name is looked up, so a host name other than
// "localhost" yields false even if it resolves to a loopback address.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

// Value of a "Key:   value" line of /proc/self/status, without the key.
std::string StatusField(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The size test keeps the colon lookup in range, and the colon itself stops a key from
    // matching a longer one that merely begins with it.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      auto value = line.substr(key.size() + 1);
      // For a value of blanks alone the search gives npos, and the erase then leaves an empty
      // string.
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

// Leading zero units are dropped but inner ones stay: 7325 seconds give "2h2m5s" and 60 give
// "1m0s". A start time in the future counts as zero.
std::string FormatUptime(std::chrono::steady_clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  auto h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// The CPU profiler is one per process.
std::atomic<bool> profiling{false};

}  // namespace

bool DebugServer::Profiling() { return profiling.load(); }

std::vector<DebugFigure> ProcessFigures() {
  return {{"threads", StatusField("Threads")}, {"resident memory", StatusField("VmRSS")}};
}

// The route handlers and the serving thread keep a raw pointer to this object, so it must stay at
// one heap address until the thread is joined. The mutex guards the stopping flag, which profile
// requests wait on.
struct DebugServer::Impl {
  DebugServerOptions options;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::atomic<bool> finished{false};

  std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;

  void Routes();
  void Profile(const httplib::Request& req, httplib::Response& res);
  void Figures(httplib::Response& res);
};

// Must run after the options are in place: whether a recordings callback exists is decided here
// once, for both the index link and the route.
void DebugServer::Impl::Routes() {
  const bool recordings = static_cast<bool>(options.recordings);
  http.Get("/", [recordings](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        std::string("<!DOCTYPE html>\n<html><head><title>debug</title></head><body>\n"
                    "<h1>debug</h1>\n<ul>\n"
                    "<li><a href=\"/figures\">figures</a>: threads, memory, uptime and the "
                    "program's own counts</li>\n"
                    "<li><a href=\"/profile?seconds=30\">profile</a>: CPU profile over the given "
                    "number of seconds, as a download</li>\n") +
            (recordings ? "<li><a href=\"/recordings\">recordings</a>: the newest recorded "
                          "matches</li>\n"
                        : "") +
            "</ul>\n</body></html>\n",
        "text/html; charset=utf-8");
  });
  if (recordings) {
    http.Get("/recordings", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      for (const auto& f : options.recordings()) body += fmt::format("{}: {}\n", f.name, f.value);
      res.set_content(body, "text/plain; charset=utf-8");
    });
  }
  http.Get("/figures", [this](const httplib::Request&, httplib::Response& res) { Figures(res); });
  http.Get("/profile",
           [this](const httplib::Request& req, httplib::Response& res) { Profile(req, res); });
}

// Lines keep a fixed order: uptime, then the process figures, then whatever the owner's callback
// returns.
void DebugServer::Impl::Figures(httplib::Response& res) {
  std::vector<DebugFigure> all{
      {"uptime", FormatUptime(std::chrono::steady_clock::now() - options.started)}};
  for (auto& f : ProcessFigures()) all.push_back(std::move(f));
  if (options.figures) {
    for (auto& f : options.figures()) all.push_back(std::move(f));
  }
  std::string body;
  for (const auto& f : all) body += fmt::format("{}: {}\n", f.name, f.value);
  res.set_content(body, "text/plain; charset=utf-8");
}

void DebugServer::Impl::Profile(const httplib::Request& req, httplib::Response& res) {
  int seconds = 30;
  if (req.has_param("seconds")) {
    auto text = req.get_param_value("seconds");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text has to be consumed, so "1.5" fails because parsing stops at the dot with 1
    // read.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 1 ||
        seconds > kMaxProfileSeconds) {
      res.status = 400;
      res.set_content(
          fmt::format("seconds must be a whole number from 1 to {}\n", kMaxProfileSeconds),
          "text/plain");
      return;
    }
  }
  bool expected = false;
  // Test and set in one atomic step, so of two simultaneous requests exactly one goes on and the
  // other gets 409.
  if (!profiling.compare_exchange_strong(expected, true)) {
    res.status = 409;
    res.set_content("a CPU profile is being taken already\n", "text/plain");
    return;
  }
  // Declared only after the flag was won, so a rejected request cannot clear another's claim. Its
  // destructor frees the flag on every later return, including the error paths.
  struct Release {
    ~Release() { profiling = false; }
  } release;

  const char* dir = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/quadrel-cpu-XXXXXX", dir && *dir ? dir : "/tmp");
  // mkstemp overwrites the X characters in place, which is why it gets the string's writable
  // buffer. The descriptor is not needed afterwards, because the profiler opens the file by name.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    res.status = 500;
    res.set_content(fmt::format("cannot create profile file: {}\n", std::strerror(errno)),
                    "text/plain");
    return;
  }
  close(fd);
  if (!ProfilerStart(path.c_str())) {
    unlink(path.c_str());
    res.status = 500;
    res.set_content("cannot start the CPU profiler\n", "text/plain");
    return;
  }
  {
    // Stop cuts a long profile short rather than waiting it out.
    std::unique_lock lock(mu);
    // Waiting releases the mutex, so Stop can set the flag meanwhile. The predicate ignores
    // spurious wakeups and returns at once if Stop came first.
    stopping_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping; });
  }
  // Stopping flushes the samples to the file, so it has to come before the read.
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  res.set_header("Content-Disposition", "attachment; filename=\"cpu.prof\"");
  res.set_content(std::move(data), "application/octet-stream");
}

DebugServer::DebugServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DebugServer::~DebugServer() { Stop(); }

int DebugServer::Port() const { return impl_->port; }

// The flag goes up before the HTTP server is stopped; otherwise the join could wait for a running
// profile to use up its full duration. A repeated call finds the thread no longer joinable and
// skips the join.
void DebugServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<DebugServer>, Error> DebugServer::Start(DebugServerOptions options) {
  auto split = SplitHostPort(options.address, PortUse::kListen);
  if (!split) {
    return std::unexpected(
        Errorf("failed to serve debug info on {}: {}", options.address, split.error().What()));
  }
  auto [host, port] = *split;
  if (!IsLoopbackHost(host) && options.log) {
    options.log(fmt::format(
        "warning: debug info is served on {}, which is not a loopback address; anyone who "
        "can reach it can profile this program",
        options.address));
  }
  auto impl = std::make_unique<Impl>();
  // From here on the local options are moved from, so later messages read the address from impl.
  impl->options = std::move(options);
  impl->Routes();
  // The library's default also sets SO_REUSEPORT, which would let a second program share
  // the port silently instead of failing to bind.
  impl->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  std::string bind_host = host.empty() ? "0.0.0.0" : host;
  // Cleared so that a stale value is not reported as the reason for a failed bind; if it is still
  // zero afterwards, the text "cannot bind" is used.
  errno = 0;
  if (port == 0) {
    impl->port = impl->http.bind_to_any_port(bind_host);
  } else if (impl->http.bind_to_port(bind_host, port)) {
    impl->port = port;
  } else {
    impl->port = -1;
  }
  if (impl->port < 0) {
    int err = errno;
    return std::unexpected(Errorf("failed to serve debug info on {}: {}", impl->options.address,
                                  err ? std::strerror(err) : "cannot bind"));
  }
  // Moving the unique_ptr into the DebugServer below leaves the Impl where it is, so the thread's
  // pointer stays valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    raw->http.listen_after_bind();
    // Lets the wait loop below end even if listening returns before the server was ever seen
    // running.
    raw->finished = true;
  });
  // stop() is a no-op until the serving loop runs, so do not hand out a server before it does.
  while (!impl->http.is_running() && !impl->finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<DebugServer>(new DebugServer(std::move(impl)));
}

}  // namespace quadrel::game
