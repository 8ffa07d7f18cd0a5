/*
 * Adjusts two settings that hold for the whole process: the limit of open files and the handling
 * of SIGPIPE.
 */
#include "cmd/quadrel-server/process.h"

#include <sys/resource.h>

#include <csignal>
#include <cstring>

namespace quadrel::server {

std::expected<OpenFileLimit, Error> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return std::unexpected(Errorf("failed to read open files limit: {}", std::strerror(errno)));
  }
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    // A process may raise its soft limit up to the hard one without privileges.
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return std::unexpected(Errorf("failed to raise open files limit: {}", std::strerror(errno)));
    }
    // Only after setrlimit succeeded, so the result never reports a limit that was refused.
    lim = raised;
  }
  return OpenFileLimit{static_cast<std::uint64_t>(lim.rlim_cur),
                       static_cast<std::uint64_t>(lim.rlim_max)};
}

void IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace quadrel::server
