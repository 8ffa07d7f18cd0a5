/*
 * Runs the client and ends through _Exit, which skips destructors and need not flush, hence the
 * explicit flushes.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cmd/quadrel/program.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  int status = quadrel::client::Run("quadrel", args);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
