#include "pkg/ssh/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quadrel::game::ssh {

namespace {

int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<char*> Pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

PtySize ClampSize(long long columns, long long rows) {
  PtySize s;
  if (columns > 0) s.columns = static_cast<int>(std::min<long long>(columns, 9999));
  if (rows > 0) s.rows = static_cast<int>(std::min<long long>(rows, 9999));
  return s;
}

std::expected<std::unique_ptr<PtyProcess>, Error> PtyProcess::Spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(Errorf("no program to start"));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(Errorf("failed to open a pty: {}", std::strerror(errno)));
  char slave[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, slave, sizeof slave) != 0) {
    int e = errno;
    ::close(master);
    return std::unexpected(Errorf("failed to open a pty: {}", std::strerror(e)));
  }
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(spec.size.columns);
  ws.ws_row = static_cast<unsigned short>(spec.size.rows);
  ::ioctl(master, TIOCSWINSZ, &ws);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  // The child: a new session (setsid comes before the file actions), whose first terminal
  // opened becomes its controlling terminal; no descriptor of the server survives.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (!spec.directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.directory.c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The server ignores SIGPIPE; ignored signals would stay ignored across exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD, SIGWINCH, SIGTSTP, SIGTTIN,
                  SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  auto argv = Pointers(spec.argv);
  auto envp = Pointers(spec.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.argv[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(master);
    return std::unexpected(Errorf("failed to start {}: {}", spec.argv[0], std::strerror(rc)));
  }
  int pidfd = OpenPidFd(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return std::unexpected(Errorf("failed to watch {}: {}", spec.argv[0], std::strerror(e)));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<PtyProcess>(new PtyProcess(master, pidfd, pid));
}

PtyProcess::~PtyProcess() {
  HangUp(std::chrono::seconds(2));
  ::close(pidfd_);
  ::close(master_);
}

void PtyProcess::Resize(PtySize size) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(size.columns);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

int PtyProcess::HangUp(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  // The group is signalled before its leader is reaped, so its id is still taken by it.
  ::kill(-pid_, SIGHUP);
  ::kill(-pid_, SIGCONT);  // a stopped program must run to see the hang-up
  auto deadline = std::chrono::steady_clock::now() + grace;
  bool killed = false;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(-pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    if (r > 0) continue;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // nothing of the group is left to reap
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      killed = true;
    }
    // Woken by the program's end; once it is reaped its pidfd stays readable, so the rest
    // of the group is looked at every few milliseconds.
    pollfd p{pidfd_, POLLIN, 0};
    if (status_) {
      ::poll(nullptr, 0, 10);
    } else {
      ::poll(&p, 1, 50);
    }
  }
  if (!status_) status_ = 0;  // reaped by someone else: nothing to report
  return *status_;
}

}  // namespace quadrel::game::ssh
