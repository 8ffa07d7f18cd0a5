#pragma once
// A real redis-server for tests, on a Unix socket in a temporary directory, started and
// stopped by the test itself. Nothing is saved to disk, so a restart comes back empty, as
// a Redis without persistence does.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/temp_dir.h"
#include "pkg/fleet/redis.h"

namespace quadrel::fleet::testing {

class RedisServer {
 public:
  RedisServer() {
    // As in the programs: a peer that went away is a failed write, not a dead process.
    ::signal(SIGPIPE, SIG_IGN);
    // Below /tmp when $TMPDIR is too long for the socket's path.
    auto made = MakeTempDir(SocketTempRoot(), "quadrel-redis-");
    if (!made) throw std::runtime_error(made.error().What());
    dir_ = std::move(*made);
    Start();
  }
  ~RedisServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::string Socket() const { return (dir_ / "redis.sock").string(); }
  std::string Url() const { return "unix://" + Socket(); }
  RedisAddress Address() const { return RedisAddress{.path = Socket()}; }

  // Starts the server and returns once it answers PING.
  void Start() {
    if (pid_ > 0) return;
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     "0",
                                     "--unixsocket",
                                     Socket(),
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_.string(),
                                     "--loglevel",
                                     "warning",
                                     "--logfile",
                                     (dir_ / "redis.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork for redis-server");
    if (pid_ == 0) {
      // Goes with the test if the test dies before it stops the server.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto c = RedisConn::Connect(Address())) {
        auto r = (*c)->Command({"PING"});
        if (r && r->type == RedisReply::Type::Status) return;
      }
      if (std::chrono::steady_clock::now() > end)
        throw std::runtime_error("redis-server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Ends the server (SIGKILL: nothing is flushed or said to clients) and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::filesystem::remove(Socket());
  }

  // A connection of the test's own, for looking at or planting keys.
  std::unique_ptr<RedisConn> Client() {
    auto c = RedisConn::Connect(Address());
    if (!c) throw std::runtime_error(c.error().What());
    return std::move(*c);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace quadrel::fleet::testing
