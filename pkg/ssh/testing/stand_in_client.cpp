// A stand-in for the client program in the SSH front end's tests: it shows what it was
// started with (arguments, terminal size, environment, directory) and then reacts to keys:
//   q  exit 0        e  exit 3          i  ignore hang-ups from now on
//   f  start a grandchild that sleeps   any other byte is echoed as "got <code>"
// A resize is shown as "size CxR". It writes "pid: N" into the file of its --config.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

volatile sig_atomic_t resized = 0;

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
