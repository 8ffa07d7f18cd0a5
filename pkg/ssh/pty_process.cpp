#include "pkg/ssh/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quadrel::game::ssh {

namespace {

int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<char*> Pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the child sets up between fork and exec, made beforehand: the child of a threaded
// process may only make system calls, so it allocates nothing.
struct ChildPlan {
  const char* slave;
  const char* directory;  // or nullptr
  const char* program;
  char* const* argv;
  char* const* envp;
  const std::pair<int, rlimit>* limits;
  std::size_t limit_count;
  int report;  // where a failure is told: the step and errno
};

enum Step : int { kSession = 1, kTerminal, kDirectory, kLimits, kExec };

// The server ignores SIGPIPE; ignored signals would stay ignored across exec.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGHUP,  SIGINT,  SIGTERM, SIGQUIT, SIGCHLD, SIGWINCH,
                                   SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM};

[[noreturn]] void RunChild(const ChildPlan& plan) {
  auto fail = [&plan](Step step) {
    int message[2] = {step, errno};
    [[maybe_unused]] auto n = ::write(plan.report, message, sizeof message);
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  // A new session whose first terminal opened becomes its controlling terminal.
  if (::setsid() < 0) fail(kSession);
  int fd = ::open(plan.slave, O_RDWR);
  if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) fail(kTerminal);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(fd, target) < 0) fail(kTerminal);
  }
  if (fd > 2) ::close(fd);
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) fail(kDirectory);
  // Before exec: the program never runs a moment without its limits.
  for (std::size_t i = 0; i < plan.limit_count; ++i) {
    if (::setrlimit(static_cast<__rlimit_resource>(plan.limits[i].first), &plan.limits[i].second) !=
        0) {
      fail(kLimits);
    }
  }
  // No descriptor of the server survives but the report, which exec closes.
  if (plan.report > 3) ::close_range(3, static_cast<unsigned>(plan.report) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report) + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail(kExec);
  ::_exit(127);
}

// The limits the child sets, never raised past what this process may give.
std::vector<std::pair<int, rlimit>> PlanLimits(const ResourceLimits& limits) {
  constexpr rlim_t kCpuGrace = 5;  // seconds from SIGXCPU to SIGKILL
  std::vector<std::pair<int, rlimit>> out;
  auto add = [&out](int resource, rlim_t soft, rlim_t hard) {
    rlimit now{};
    ::getrlimit(static_cast<__rlimit_resource>(resource), &now);
    out.push_back({resource, {std::min(soft, now.rlim_max), std::min(hard, now.rlim_max)}});
  };
  add(RLIMIT_CORE, 0, 0);
  if (limits.address_space > 0) add(RLIMIT_AS, limits.address_space, limits.address_space);
  if (limits.cpu_seconds > 0) {
    add(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + kCpuGrace);
  }
  if (limits.open_files > 0) add(RLIMIT_NOFILE, limits.open_files, limits.open_files);
  return out;
}

}  // namespace

PtySize ClampSize(long long columns, long long rows) {
  PtySize s;
  if (columns > 0) s.columns = static_cast<int>(std::min<long long>(columns, kMaxPtySize.columns));
  if (rows > 0) s.rows = static_cast<int>(std::min<long long>(rows, kMaxPtySize.rows));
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

  auto argv = Pointers(spec.argv);
  auto envp = Pointers(spec.env);
  auto limits = PlanLimits(spec.limits);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(master);
    return std::unexpected(Errorf("failed to start {}: {}", spec.argv[0], std::strerror(e)));
  }
  ChildPlan plan{slave,
                 spec.directory.empty() ? nullptr : spec.directory.c_str(),
                 spec.argv[0].c_str(),
                 argv.data(),
                 envp.data(),
                 limits.data(),
                 limits.size(),
                 report[1]};
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    ::close(master);
    return std::unexpected(
        Errorf("failed to start {}: {}", spec.argv[0], std::strerror(fork_error)));
  }
  // Nothing to read once exec has closed the report; a failed step says which and why.
  int message[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], message, sizeof message);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof message)) {
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    const char* why = std::strerror(message[1]);
    switch (message[0]) {
      case kExec:
        return std::unexpected(Errorf("failed to start {}: {}", spec.argv[0], why));
      case kLimits:
        return std::unexpected(Errorf("failed to limit {}: {}", spec.argv[0], why));
      case kDirectory:
        return std::unexpected(
            Errorf("failed to start {} in {}: {}", spec.argv[0], spec.directory, why));
      default:
        return std::unexpected(Errorf("failed to give {} its terminal: {}", spec.argv[0], why));
    }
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

void PtyProcess::SendHangUp() {
  if (status_) return;
  // The group is signalled before its leader is reaped, so its id is still taken by it.
  ::kill(-pid_, SIGHUP);
  ::kill(-pid_, SIGCONT);  // a stopped program must run to see the hang-up
}

int PtyProcess::HangUp(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  SendHangUp();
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
