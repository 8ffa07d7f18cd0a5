#pragma once
// End-to-end test helper: real programs in tmux panes on a private tmux server, each with
// its own home and configuration directory, driven with send-keys and read with
// capture-pane. Every wait is for what the screen is expected to show, with a deadline.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/temp_dir.h"

namespace quadrel::client::testing {

// Generous: the suite also runs under sanitizers on a busy machine.
inline constexpr std::chrono::seconds kScreenDeadline{90};

inline std::string RunShell(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class TmuxSession {
 public:
  // The directory holds tmux's socket: below /tmp when $TMPDIR is too long for its path.
  TmuxSession() {
    auto made = MakeTempDir(SocketTempRoot(), "quadrel-e2e-");
    if (!made) throw std::runtime_error(made.error().What());
    dir_ = std::move(*made);
    tmux_ = fmt::format("tmux -S {} -f /dev/null", (dir_ / "tmux.sock").string());
  }
  ~TmuxSession() {
    RunShell(tmux_ + " kill-server 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  // The home (and configuration home) of a pane's program.
  std::filesystem::path Home(const std::string& pane) const { return dir_ / ("home-" + pane); }
  std::filesystem::path ConfigFile(const std::string& pane) const {
    return Home(pane) / "xdg" / "quadrel" / "config.yaml";
  }

  // Starts argv in a new window named pane, 80x30 unless the first window is given a size. The
  // shell around it notes the terminal settings before and after and prints "EXIT <status>" when
  // the program ends.
  void Start(const std::string& pane, const std::vector<std::string>& argv, int width = 80,
             int height = 30) {
    std::filesystem::create_directories(Home(pane) / "xdg");
    std::string cmd;
    for (const auto& a : argv) cmd += ShellQuote(a) + " ";
    const auto script = dir_ / (pane + ".sh");
    std::ofstream(script) << "stty -g > " << ShellQuote((dir_ / (pane + ".before")).string())
                          << "\n"
                          << "echo BEFORE\n"
                          << "HOME=" << ShellQuote(Home(pane).string())
                          << " XDG_CONFIG_HOME=" << ShellQuote((Home(pane) / "xdg").string())
                          << " TERM=xterm-256color COLORTERM=truecolor " << cmd << "\n"
                          << "rc=$?\n"
                          // Noted before the marker: a test reads the file once it sees it.
                          << "stty -g > " << ShellQuote((dir_ / (pane + ".after")).string()) << "\n"
                          << "echo \"EXIT $rc\"\n"
                          << "sleep 600\n";
    const std::string verb =
        started_ ? "new-window -d -n"
                 : fmt::format("new-session -d -x {} -y {} -s quadrel -n", width, height);
    RunShell(fmt::format("{} {} {} 'sh {}'", tmux_, verb, pane, script.string()));
    started_ = true;
  }
  std::string Capture(const std::string& pane, bool escapes = false) const {
    return RunShell(
        fmt::format("{} capture-pane -p {} -t quadrel:{}", tmux_, escapes ? "-e" : "", pane));
  }
  // Waits until the pane's text satisfies done; gives the last capture either way.
  std::string WaitFor(const std::string& pane, const std::function<bool(const std::string&)>& done,
                      bool* ok = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + kScreenDeadline;
    std::string screen;
    for (;;) {
      screen = Capture(pane);
      if (done(screen)) {
        if (ok) *ok = true;
        return screen;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        if (ok) *ok = false;
        return screen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool WaitForText(const std::string& pane, const std::string& text) const {
    bool ok = false;
    WaitFor(
        pane, [&](const std::string& s) { return s.find(text) != std::string::npos; }, &ok);
    return ok;
  }
  // tmux key names ("Enter", "Escape", "BTab", "Up") or literal text with literal = true.
  void Keys(const std::string& pane, const std::string& keys, bool literal = false) const {
    RunShell(fmt::format("{} send-keys -t quadrel:{} {} {}", tmux_, pane, literal ? "-l" : "",
                         literal ? ShellQuote(keys) : keys));
  }
  // The process the pane's shell runs as its program (its only child); 0 when there is none.
  pid_t ProgramPid(const std::string& pane) const {
    const std::string shell =
        RunShell(fmt::format("{} list-panes -t quadrel:{} -F '#{{pane_pid}}'", tmux_, pane));
    const long parent = std::atol(shell.c_str());
    if (parent <= 0) return 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
      const std::string stat = ReadWholeFile(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid && ppid == parent)
        return static_cast<pid_t>(std::atol(stat.c_str()));
    }
    return 0;
  }
  // The terminal settings the shell saw before and after the program.
  std::string SettingsBefore(const std::string& pane) const {
    return ReadWholeFile(dir_ / (pane + ".before"));
  }
  std::string SettingsAfter(const std::string& pane) const {
    return ReadWholeFile(dir_ / (pane + ".after"));
  }

 private:
  std::filesystem::path dir_;
  std::string tmux_;
  bool started_ = false;
};

}  // namespace quadrel::client::testing
