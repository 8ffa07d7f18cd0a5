#pragma once
// The program under load, started as a child process whose standard error is read line by
// line.

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quadrel::load {

// A loopback TCP port free a moment ago (port 0 bound, then closed): a target binds it right
// after.
int FreeLoopbackPort();

class Target {
 public:
  // Starts the program; its standard error is read line by line into on_line (on a thread
  // of its own). preload, when not empty, becomes its LD_PRELOAD. Pid() is -1 when it could
  // not be started.
  Target(std::vector<std::string> argv, std::function<void(const std::string&)> on_line,
         const std::string& preload = {});
  ~Target() { Stop(); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  pid_t Pid() const { return pid_; }
  // SIGTERM, then SIGKILL if it has not ended within 20 s. Gives the exit status.
  int Stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
};

}  // namespace quadrel::load
