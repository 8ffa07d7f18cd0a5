#pragma once
// Pseudo-terminals for the screen's tests: the screen gets the slave side, as it would a real
// terminal, and the test reads and writes the master side.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace quadrel::term {

// A pseudo-terminal: the screen gets the slave side, as it would a real terminal.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Keep the master from filling up: nobody reads what the screen writes otherwise.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  std::string Drain() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  bool Canonical() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG);
  }
};

// Everything the screen writes to the pty from now on, up to the deadline or until done says
// it has what it waits for.
template <typename Done>
inline std::string ReadUntil(const Pty& p, Done done) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{p.master, POLLIN, 0};
    ::poll(&fd, 1, 100);
    out += p.Drain();
  }
  return out;
}

// Waits (bounded) for the child to stop or to continue; gives whether it did.
inline bool WaitForState(pid_t pid, int flag) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, flag | WNOHANG);
    if (r == pid) return flag == WUNTRACED ? WIFSTOPPED(status) : WIFCONTINUED(status);
    if (r < 0) return false;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);  // between two looks at the child's state
  }
  return false;
}

}  // namespace quadrel::term
