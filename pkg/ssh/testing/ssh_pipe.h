#pragma once
// A test helper: a command (an ssh client) run with its standard input and output on pipes
// that the test holds, so that a test can flood it, read it, or stop reading it at will.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quadrel::game::ssh::testing {

class PipedCommand {
 public:
  // Runs "exec command" in sh, standard error with the output. SIGPIPE is ignored from here
  // on in the test process: writing to a command that has ended is an error, not its end.
  explicit PipedCommand(const std::string& command) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      const std::string line = "exec " + command;
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~PipedCommand() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  PipedCommand(const PipedCommand&) = delete;
  PipedCommand& operator=(const PipedCommand&) = delete;

  int Pid() const { return pid_; }
  // Everything read from its output so far.
  const std::string& Output() const { return output_; }

  // Reads what its output holds now, without waiting.
  void Read() {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until text has appeared in the output, for at most limit.
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::size_t before = output_.size();
      Read();
      if (output_.size() == before && (p.revents & POLLHUP) != 0) return false;
    }
    return true;
  }
  // Writes what its input takes now; gives how much was taken (-1 once it is closed).
  long Write(std::string_view data) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    return static_cast<long>(n);
  }
  // Waits until its input can take more, for at most ms; false when it cannot.
  bool WaitWritable(int ms) {
    pollfd p{in_, POLLOUT, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLOUT) != 0;
  }
  // Its exit status once it has ended (-1 for a signal), without waiting.
  std::optional<int> Exited() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace quadrel::game::ssh::testing
