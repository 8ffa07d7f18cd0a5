#pragma once
// Test helpers for the SSH front end: OpenSSH's ssh client with a throwaway key and
// known_hosts file, run in terminals of a private tmux server, and polling with a deadline
// (the terminal is real, so its state is waited for on the screen).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace quadrel::game::ssh::testing {

struct Output {
  std::string text;  // standard output and error together
  int status = -1;
};

// Runs a shell command to its end; callers bound anything that could hang with timeout(1).
inline Output RunCommand(const std::string& cmd) {
  Output out;
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  int status = ::pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until ready() holds, for at most limit (generous: the machine may be busy).
inline bool WaitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

inline bool ProcessGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The first group of pattern in text as a number, or -1.
inline int Number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return -1;
  return std::stoi(m[1].str());
}

// ssh against a server on loopback, and terminals that run it. Files live in dir.
class SshTerminals {
 public:
  explicit SshTerminals(std::filesystem::path dir)
      : dir_(std::move(dir)),
        tmux_(fmt::format("tmux -S {} -f /dev/null", (dir_ / "tmux.sock").string())) {}
  ~SshTerminals() { RunCommand(tmux_ + " kill-server"); }

  // A fresh client key (another one for each name); false when ssh-keygen failed.
  bool MakeKey(const std::string& name = "id_ed25519") {
    return RunCommand(fmt::format("ssh-keygen -q -t ed25519 -N '' -C test -f {}", Key(name)))
               .status == 0;
  }
  std::string Key(const std::string& name = "id_ed25519") const { return (dir_ / name).string(); }
  std::string KnownHosts() const { return (dir_ / "known_hosts").string(); }

  // ssh with nothing of the user's own set-up: no configuration, agent or known hosts.
  std::string Ssh(int port, const std::string& user, bool with_key,
                  const std::string& extra = "") const {
    return SshWithKey(port, user, with_key ? Key() : "", extra);
  }
  // The same with the key of that file (none when empty).
  std::string SshWithKey(int port, const std::string& user, const std::string& key,
                         const std::string& extra = "") const {
    return fmt::format(
        "env -u SSH_AUTH_SOCK ssh -F /dev/null -p {} -o UserKnownHostsFile={} "
        "-o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=accept-new "
        "-o LogLevel=ERROR -o ConnectTimeout=20 -o PasswordAuthentication=no {} {} '{}'@127.0.0.1",
        port, KnownHosts(),
        !key.empty() ? fmt::format("-o IdentitiesOnly=yes -i {}", key)
                     : "-o PubkeyAuthentication=no",
        extra, user);
  }

  // A terminal running command; its shell shows the command's exit status when it ends.
  void Open(const std::string& name, const std::string& command, int columns, int rows) {
    const std::string script = (dir_ / (name + ".sh")).string();
    std::ofstream(script) << command << "\necho \"SSH-EXIT=$?\"\nsleep 600\n";
    RunCommand(fmt::format("{} new-session -d -s {} -x {} -y {} 'sh {}'", tmux_, name, columns,
                           rows, script));
  }
  // The screen, wrapped rows joined; with escapes, colours and attributes too.
  std::string Screen(const std::string& name, bool escapes = false) const {
    return RunCommand(
               fmt::format("{} capture-pane -p -J {} -t {}", tmux_, escapes ? "-e" : "", name))
        .text;
  }
  bool WaitForScreen(const std::string& name, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return WaitUntil([&] { return Screen(name).find(text) != std::string::npos; }, limit);
  }
  void Keys(const std::string& name, const std::string& keys) const {
    RunCommand(fmt::format("{} send-keys -t {} {}", tmux_, name, keys));
  }
  void Resize(const std::string& name, int columns, int rows) const {
    RunCommand(fmt::format("{} resize-window -t {} -x {} -y {}", tmux_, name, columns, rows));
  }
  // The ssh client's process in the terminal, or -1.
  int SshPid(const std::string& name) const {
    auto shell = RunCommand(fmt::format("{} list-panes -t {} -F '#{{pane_pid}}'", tmux_, name));
    if (shell.text.empty()) return -1;
    auto ssh = RunCommand("pgrep -n -x ssh -P " + std::to_string(std::stoi(shell.text)));
    return ssh.text.empty() ? -1 : std::stoi(ssh.text);
  }

 private:
  std::filesystem::path dir_;
  std::string tmux_;
};

}  // namespace quadrel::game::ssh::testing
