#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cmd/quadrel-server/program.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  int status = quadrel::server::Run("quadrel-server", args);
  // Connections and timers that outlive the loop are not worth unwinding at exit.
  std::fflush(stdout);
  std::_Exit(status);
}
