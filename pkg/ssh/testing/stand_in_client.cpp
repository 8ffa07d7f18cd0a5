// A stand-in for the client program in the SSH front end's tests: it shows what it was
// started with (arguments, terminal size, limits, environment, directory) and then reacts
// to keys:
//   q  exit 0        e  exit 3          i  ignore hang-ups from now on
//   f  start a grandchild that sleeps   s  stop reading the terminal
//   b  write to the terminal without end; a hang-up then ends it in order: a long goodbye
//      written to the terminal (more than a pty holds), then "ended in order" added to the
//      file of its --config, then exit 0
//   m  try to take 2 GiB of memory      any other byte is echoed as "got <code>"
// A resize is shown as "size CxR". It writes "pid: N" into the file of its --config.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

volatile sig_atomic_t resized = 0;
volatile sig_atomic_t hung_up = 0;

// The written part of a write that a signal may cut short; false when the terminal is gone.
bool WriteAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      if (hung_up) return true;
    } else {
      return false;
    }
  }
  return true;
}

std::string Limit(int resource) {
  struct rlimit l {};
  ::getrlimit(resource, &l);
  return l.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(l.rlim_cur);
}

void Say(const std::string& line) {
  std::string text = line + "\r\n";
  [[maybe_unused]] auto n = ::write(1, text.data(), text.size());
}

std::string Size() {
  struct winsize ws {};
  ::ioctl(0, TIOCGWINSZ, &ws);
  return "size " + std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  std::string args = "args:";
  for (int i = 1; i < argc; ++i) {
    args += std::string(" ") + argv[i];
    if (std::strncmp(argv[i], "--config=", 9) == 0) config = argv[i] + 9;
  }
  struct termios raw {};
  ::tcgetattr(0, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(0, TCSANOW, &raw);
  struct sigaction sa {};
  sa.sa_handler = [](int) { resized = 1; };
  ::sigaction(SIGWINCH, &sa, nullptr);

  if (!config.empty()) {
    std::string text = "pid: " + std::to_string(::getpid()) + "\n";
    int fd = ::open(config.c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  Say("stand-in pid " + std::to_string(::getpid()));
  Say(args);
  Say(Size());
  Say("limits as=" + Limit(RLIMIT_AS) + " cpu=" + Limit(RLIMIT_CPU) +
      " files=" + Limit(RLIMIT_NOFILE) + " core=" + Limit(RLIMIT_CORE));
  std::string env = "env:";
  for (char** e = environ; *e != nullptr; ++e) env += std::string(" ") + *e;
  Say(env);
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  Say(std::string("cwd ") + cwd);
  Say("ready");
  while (true) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (resized) {
      resized = 0;
      Say(Size());
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 9;
    switch (c) {
      case 'q':
        Say("bye");
        return 0;
      case 'e':
        Say("bye with 3");
        return 3;
      case 'i':
        ::signal(SIGHUP, SIG_IGN);
        Say("ignoring hang-ups");
        break;
      case 's':
        Say("not reading");
        while (true) ::pause();
      case 'b': {
        // No SA_RESTART: a hang-up cuts the write that blocks.
        struct sigaction hup {};
        hup.sa_handler = [](int) { hung_up = 1; };
        ::sigaction(SIGHUP, &hup, nullptr);
        Say("filling");
        const std::string line(1000, 'x');
        while (!hung_up) {
          if (!WriteAll(line + "\r\n")) return 8;
        }
        if (!WriteAll(std::string(256 * 1024, 'g'))) return 8;
        int fd = ::open(config.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) {
          constexpr std::string_view kDone = "ended in order\n";
          [[maybe_unused]] auto n = ::write(fd, kDone.data(), kDone.size());
          ::close(fd);
        }
        return 0;
      }
      case 'm': {
        void* p = std::malloc(std::size_t{2} << 30);
        if (p != nullptr) std::memset(p, 1, std::size_t{2} << 30);
        Say(p != nullptr ? "took 2 GiB" : "2 GiB refused");
        std::free(p);
        break;
      }
      case 'f': {
        pid_t pid = ::fork();
        if (pid == 0) {
          while (true) ::pause();
        }
        Say("grandchild " + std::to_string(pid));
        break;
      }
      default:
        Say("got " + std::to_string(static_cast<unsigned char>(c)));
    }
  }
}
