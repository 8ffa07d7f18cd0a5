#include "toolkit/term/restore.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace quadrel::term {
namespace {

struct Bytes {
  char data[256];
  size_t len = 0;
  void Set(std::string_view b) noexcept {
    len = b.size() < sizeof data ? b.size() : sizeof data;
    if (len > 0) std::memcpy(data, b.data(), len);
  }
};

// Filled before the hook is armed and read only while it is; the armed flag orders the two.
// What an update while armed changes comes in two slots: the update fills the slot not in use,
// then switches, so that a handler running meanwhile writes the old bytes or the new, never a
// mix.
struct Hook {
  int out_fd = -1;
  int tty_fd = -1;
  bool have_termios = false;
  struct termios saved {};
  Bytes restore[2];
  // Putting the screen back after a suspend.
  bool have_raw = false;
  struct termios raw {};
  Bytes enter;
  Bytes pushed[2];  // after enter, where the restore bytes were written for the stop
};

Hook g_hook;
std::atomic<int> g_slot{0};
std::atomic<bool> g_armed{false};
std::atomic<int> g_notify_fd{-1};
std::atomic<int> g_saved_stderr{-1};
// Resume handlers running now: the screen closes the descriptors they write to only once none
// is left, so a handler on another thread never writes to a closed (or reused) descriptor.
std::atomic<int> g_resuming{0};
std::atomic<bool> g_resumed{false};
std::atomic<bool> g_stopping{false};  // between a suspend and our own resume
std::atomic<bool> g_released{false};  // the restore bytes were written for a stop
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

// Gives the terminal back without disarming: the screen still holds it.
void ReleaseForStop() noexcept {
  if (!g_armed.load()) return;
  if (g_hook.out_fd >= 0) {
    const Bytes& b = g_hook.restore[g_slot.load()];
    WriteAll(g_hook.out_fd, b.data, b.len);
  }
  g_released.store(true);
  if (g_hook.have_termios && g_hook.tty_fd >= 0)
    ::tcsetattr(g_hook.tty_fd, TCSADRAIN, &g_hook.saved);
  // What a fatal path writes next (a fault's report) must be seen.
  if (int saved = g_saved_stderr.exchange(-1); saved >= 0) ::dup2(saved, 2);
}

// Puts the screen's settings and modes back after a stop; what only undoes a push of the
// restore bytes is pushed again only where they were written, so that a second resume for the
// same stop, or one after a stop we did not see, pushes nothing twice.
void Resume() noexcept {
  g_resuming.fetch_add(1);
  struct Done {
    ~Done() { g_resuming.fetch_sub(1); }
  } done;
  if (!g_armed.load()) return;
  if (g_hook.have_raw && g_hook.tty_fd >= 0) ::tcsetattr(g_hook.tty_fd, TCSANOW, &g_hook.raw);
  const bool released = g_released.exchange(false);
  if (g_hook.out_fd >= 0) {
    WriteAll(g_hook.out_fd, g_hook.enter.data, g_hook.enter.len);
    if (released) {
      const Bytes& b = g_hook.pushed[g_slot.load()];
      WriteAll(g_hook.out_fd, b.data, b.len);
    }
  }
  g_resumed.store(true);
  int fd = g_notify_fd.load();
  if (fd >= 0) {
    char b = 'c';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

void OnStop(int);

void SetStopHandler(void (*handler)(int)) noexcept {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  ::sigaction(SIGTSTP, &sa, nullptr);
}

void OnStop(int) {
  int saved_errno = errno;
  g_resuming.fetch_add(1);  // ReleaseForStop writes to the screen's descriptors too
  g_stopping.store(true);
  ReleaseForStop();
  // Stop the way the default action does; we go on from here after SIGCONT (at once when the
  // process group is orphaned and the stop is dropped).
  SetStopHandler(SIG_DFL);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);
  SetStopHandler(OnStop);
  Resume();
  g_stopping.store(false);
  g_resuming.fetch_sub(1);
  errno = saved_errno;
}

// A stop we did not see coming (SIGSTOP) left the settings as they were: put them back too.
// While a suspend has given the terminal back and not yet taken it again, its own handler does
// that (it may be on another thread, or not stopped yet when the continue is spurious); at any
// other time a resume more is harmless: it pushes nothing twice.
void OnContinue(int) {
  int saved_errno = errno;
  if (!(g_stopping.load() && g_released.load())) Resume();
  errno = saved_errno;
}

// One alternate signal stack per thread that asked for one.
struct SignalStack {
  std::unique_ptr<char[]> memory;
  ~SignalStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
};

}  // namespace

void RestoreTerminal() noexcept {
  if (!g_armed.exchange(false)) return;
  if (g_hook.out_fd >= 0) {
    const Bytes& b = g_hook.restore[g_slot.load()];
    WriteAll(g_hook.out_fd, b.data, b.len);
  }
  if (g_hook.have_termios && g_hook.tty_fd >= 0)
    ::tcsetattr(g_hook.tty_fd, TCSADRAIN, &g_hook.saved);
  // What a fatal path writes next (a fault's report) must be seen.
  if (int saved = g_saved_stderr.exchange(-1); saved >= 0) ::dup2(saved, 2);
}

bool TerminalActive() noexcept { return g_armed.load(); }

void ArmRestore(int out_fd, int tty_fd, const termios* saved, std::string_view bytes) noexcept {
  g_armed.store(false);
  g_hook.out_fd = out_fd;
  g_hook.tty_fd = tty_fd;
  g_hook.have_termios = saved != nullptr;
  if (saved) g_hook.saved = *saved;
  g_slot.store(0);
  g_released.store(false);
  g_hook.restore[0].Set(bytes);
  g_hook.pushed[0].Set({});
  g_hook.enter.Set({});
  g_armed.store(true);
}

void ArmStandardError(int saved_fd) noexcept { g_saved_stderr.store(saved_fd); }

void DisarmRestore() noexcept {
  g_armed.store(false);
  g_saved_stderr.store(-1);
  g_notify_fd.store(-1);
  // A handler that began before the stores above may still write; wait for it (bounded, in
  // case this runs in a handler that interrupted one on this very thread).
  for (int i = 0; i < 100000 && g_resuming.load() != 0; ++i) sched_yield();
}

void ArmResume(const termios* raw, std::string_view bytes, int notify_fd) noexcept {
  bool was = g_armed.exchange(false);
  g_hook.have_raw = raw != nullptr;
  if (raw) g_hook.raw = *raw;
  g_hook.enter.Set(bytes);
  g_notify_fd.store(notify_fd);
  g_armed.store(was);
}

void UpdateRestore(std::string_view restore, std::string_view pushed) noexcept {
  int next = 1 - g_slot.load();
  g_hook.restore[next].Set(restore);
  g_hook.pushed[next].Set(pushed);
  g_slot.store(next);
}

bool TakeResumed() noexcept { return g_resumed.exchange(false); }

bool InstallSuspendHandlers() noexcept {
  static std::atomic<int> state{0};  // 0: not yet, 1: installed, 2: SIGTSTP is ignored
  int seen = state.load();
  if (seen != 0) return seen == 1;
  struct sigaction old {};
  ::sigaction(SIGTSTP, nullptr, &old);
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) {
    state.store(2);
    return false;
  }
  SetStopHandler(OnStop);
  struct sigaction cont {};
  cont.sa_handler = OnContinue;
  sigemptyset(&cont.sa_mask);
  cont.sa_flags = SA_RESTART | SA_ONSTACK;
  ::sigaction(SIGCONT, &cont, nullptr);
  state.store(1);
  return true;
}

void EnsureSignalStack() noexcept {
  thread_local SignalStack stack;
  if (stack.memory) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
    return;  // one is there
  const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
  stack.memory.reset(new (std::nothrow) char[size]);
  if (!stack.memory) return;
  stack_t ss{};
  ss.ss_sp = stack.memory.get();
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) stack.memory.reset();
}

void InstallRestoreHandlers() noexcept {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : kTermSignals) InstallOne(sig, false);
  for (int sig : kFaultSignals) InstallOne(sig, true);
  std::atexit(AtExit);
  EnsureSignalStack();
}

}  // namespace quadrel::term
