#include "toolkit/term/restore.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quadrel::term {
namespace {

// Filled before the hook is armed and read only while it is; the armed flag orders the two.
struct Hook {
  int out_fd = -1;
  int tty_fd = -1;
  bool have_termios = false;
  struct termios saved {};
  char bytes[256];
  size_t len = 0;
};

Hook g_hook;
std::atomic<bool> g_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void WriteAll(int fd, const char* p, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

constexpr int kTermSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What was installed before us, for the fault signals we chain to (a sanitizer's reporter).
struct sigaction g_previous[65];

void OnSignal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  RestoreTerminal();
  const struct sigaction& prev = g_previous[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else {
    // SA_RESETHAND put the default action back; the signal is blocked while we run, so it is
    // taken with that action as soon as we return (a fault re-executes and faults again).
    ::raise(sig);
  }
  errno = saved_errno;
}

// Termination signals the program handles itself (or ignores) are left to it (it restores through
// its own orderly end); faults are always caught first and passed on.
void InstallOne(int sig, bool chain) {
  struct sigaction old {};
  if (sig <= 0 || sig >= 65 || ::sigaction(sig, nullptr, &old) != 0) return;
  bool own = (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL;
  if (own && !chain) return;
  g_previous[sig] = old;
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  ::sigaction(sig, &sa, nullptr);
}

void AtExit() { RestoreTerminal(); }

}  // namespace

void RestoreTerminal() noexcept {
  if (!g_armed.exchange(false)) return;
  if (g_hook.out_fd >= 0) WriteAll(g_hook.out_fd, g_hook.bytes, g_hook.len);
  if (g_hook.have_termios && g_hook.tty_fd >= 0)
    ::tcsetattr(g_hook.tty_fd, TCSADRAIN, &g_hook.saved);
}

bool TerminalActive() noexcept { return g_armed.load(); }

void ArmRestore(int out_fd, int tty_fd, const termios* saved, std::string_view bytes) noexcept {
  g_armed.store(false);
  g_hook.out_fd = out_fd;
  g_hook.tty_fd = tty_fd;
  g_hook.have_termios = saved != nullptr;
  if (saved) g_hook.saved = *saved;
  g_hook.len = bytes.size() < sizeof g_hook.bytes ? bytes.size() : sizeof g_hook.bytes;
  std::memcpy(g_hook.bytes, bytes.data(), g_hook.len);
  g_armed.store(true);
}

void DisarmRestore() noexcept { g_armed.store(false); }

void InstallRestoreHandlers() noexcept {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : kTermSignals) InstallOne(sig, false);
  for (int sig : kFaultSignals) InstallOne(sig, true);
  std::atexit(AtExit);
}

}  // namespace quadrel::term
