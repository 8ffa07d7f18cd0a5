#pragma once
// A program on a pseudo-terminal of its own: a new session whose controlling terminal is the
// pty, so that a hang-up reaches it and its whole process group. The owner keeps the master
// side (non-blocking) and a pidfd that becomes readable when the program ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quadrel::game::ssh {

struct PtySize {
  int columns = 80;
  int rows = 24;
  bool operator==(const PtySize&) const = default;
};

// The largest terminal a peer may ask for: more than real screens show, and a bound on what
// a client allocates for its cells.
inline constexpr PtySize kMaxPtySize{500, 200};

// Limits of the program and what it starts; 0 leaves a limit as this process has it.
struct ResourceLimits {
  std::uint64_t address_space = 0;  // bytes
  std::uint64_t cpu_seconds = 0;    // SIGXCPU when used up, SIGKILL a few seconds later
  std::uint64_t open_files = 0;
  bool operator==(const ResourceLimits&) const = default;
};

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment
  std::string directory;          // working directory
  PtySize size;
  ResourceLimits limits;  // set before exec; core dumps are always off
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
  // SIGHUP (and SIGCONT, so that a stopped program sees it) to the program's process group;
  // the program may have ended already. Returns at once: the caller keeps reading the
  // master meanwhile, so that the program's last writes to its terminal never block it.
  void SendHangUp();
  // SendHangUp; after grace, SIGKILL to what is left of the group; reaps the program and
  // every member of its group that is this process's child (orphans are, where this process
  // is their subreaper). The program's wait status.
  int HangUp(std::chrono::milliseconds grace);

 private:
  PtyProcess(int master, int pidfd, pid_t pid) : master_(master), pidfd_(pidfd), pid_(pid) {}
  int master_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline void PrintTo(const PtySize& s, std::ostream* os) { *os << s.columns << "x" << s.rows; }

// Terminal sizes from a peer brought into kMaxPtySize (0 or less means "unknown": 80x24).
PtySize ClampSize(long long columns, long long rows);

}  // namespace quadrel::game::ssh
