#pragma once
// A program on a pseudo-terminal of its own: a new session whose controlling terminal is the
// pty, so that a hang-up reaches it and its whole process group. The owner keeps the master
// side (non-blocking) and a pidfd that becomes readable when the program ends.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quadrel::game::ssh {

struct PtySize {
  int columns = 80;
  int rows = 24;
};

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment
  std::string directory;          // working directory
  PtySize size;
};

class PtyProcess {
 public:
  static std::expected<std::unique_ptr<PtyProcess>, Error> Spawn(const SpawnSpec& spec);
  // Hangs up and reaps a program still running.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  int Master() const { return master_; }
  int PidFd() const { return pidfd_; }
  pid_t Pid() const { return pid_; }

  // Sets the terminal's size; the program gets SIGWINCH.
  void Resize(PtySize size);
  // SIGHUP to the program's process group (the program may have ended already); after
  // grace, SIGKILL to what is left of it; reaps the program and every member of its group
  // that is this process's child (orphans are, where this process is their subreaper).
  // The program's wait status.
  int HangUp(std::chrono::milliseconds grace);

 private:
  PtyProcess(int master, int pidfd, pid_t pid) : master_(master), pidfd_(pidfd), pid_(pid) {}
  int master_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Terminal sizes from a peer brought into what a pty can hold (0 means "unknown": 80x24).
PtySize ClampSize(long long columns, long long rows);

}  // namespace quadrel::game::ssh
