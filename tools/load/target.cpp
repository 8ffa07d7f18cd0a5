/*
 * Starts the target as a child process, feeds its stderr line by line to a callback, and ends it
 * again. The constructor spawns the child and a reader thread; Stop ends the child first and then
 * joins the reader, which finishes once the pipe has no writer left.
 */
#include "tools/load/target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <utility>

extern char** environ;

namespace quadrel::load {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket is closed on return, so that the target can listen there.
int FreeLoopbackPort() {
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

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

Target::Target(std::vector<std::string> argv, std::function<void(const std::string&)> on_line,
               const std::string& preload) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on stderr stays
  // open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (preload.empty() || !std::string_view(*e).starts_with("LD_PRELOAD=")) env_text.push_back(*e);
  }
  if (!preload.empty()) env_text.push_back("LD_PRELOAD=" + preload);
  // Pointers are taken only once env_text is complete, since its growth could move the strings.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is closed by now; otherwise read would never report the end.
  reader_ = std::thread([fd = fds[0], on_line = std::move(on_line)] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, std::size_t(n));
      std::size_t begin = 0;
      // From "a\nbc" the callback gets "a", and "bc" waits for its newline.
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', begin)) {
        on_line(buf.substr(begin, nl - begin));
        begin = nl + 1;
      }
      buf.erase(0, begin);
    }
    ::close(fd);
  });
}

int Target::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = SteadyClock::now() + 20s;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (SteadyClock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // An exit code of 3 stays 3; death by SIGTERM gives 128 + 15 = 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Makes a second Stop return the saved status without signalling a reused pid.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

}  // namespace quadrel::load
