#pragma once
// A stand-in for the Agones SDK sidecar's REST gateway: records every call as
// "METHOD path body" and answers as the gateway does (an empty object for the lifecycle
// calls, the counter for a counter PATCH, 404 for a counter the game server does not have).
// It can refuse the next calls of a path with a server error, and start on a port chosen
// before it listens, as a sidecar that comes up after the game server.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <boost/json.hpp>

namespace quadrel::fleet::testing {

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class Sidecar {
 public:
  explicit Sidecar(int port = 0) : port_(port) {}
  ~Sidecar() { Stop(); }

  void Start() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      calls_.push_back(req.method + " " + req.path + " " + req.body);
      if (auto it = fail_.find(req.path); it != fail_.end() && it->second > 0) {
        --it->second;
        res.status = 500;
        res.set_content(R"({"code":14,"message":"unavailable"})", "application/json");
        return false;
      }
      return true;
    };
    for (const char* path : {"/ready", "/health", "/shutdown", "/allocate"}) {
      http_.Post(path, [record](const httplib::Request& req, httplib::Response& res) {
        if (record(req, res)) res.set_content("{}", "application/json");
      });
    }
    http_.Patch(R"(/v1beta1/counters/([^/]+))", [this, record](const httplib::Request& req,
                                                               httplib::Response& res) {
      if (!record(req, res)) return;
      std::lock_guard lock(mu_);
      const std::string name = req.matches[1];
      auto it = counters_.find(name);
      if (it == counters_.end()) {
        res.status = 404;
        res.set_content(R"({"code":5,"message":"counter not found"})", "application/json");
        return;
      }
      auto body = boost::json::parse(req.body).as_object();
      if (auto* c = body.if_contains("count")) {
        it->second = std::stoll(std::string(c->as_string()));
      }
      res.set_content(
          fmt::format(R"({{"name":"{}","count":"{}","capacity":"100"}})", name, it->second),
          "application/json");
    });
    if (port_ == 0) {
      port_ = http_.bind_to_any_port("127.0.0.1");
    } else if (!http_.bind_to_port("127.0.0.1", port_)) {
      throw std::runtime_error("sidecar: cannot bind");
    }
    // Bound already: calls made before the thread runs wait in the backlog.
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    http_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  void AddCounter(const std::string& name) {
    std::lock_guard lock(mu_);
    counters_[name] = 0;
  }
  std::int64_t Counter(const std::string& name) {
    std::lock_guard lock(mu_);
    return counters_.at(name);
  }
  // The next n calls of path get status 500.
  void FailNext(const std::string& path, int n) {
    std::lock_guard lock(mu_);
    fail_[path] = n;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }

 private:
  int port_;
  httplib::Server http_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::int64_t> counters_;
  std::map<std::string, int> fail_;
};

}  // namespace quadrel::fleet::testing
