/*
 * Turns the command line into Run's exit status.
 */
#include <string_view>
#include <vector>

#include "tools/load/load.h"

int main(int argc, char** argv) {
  // Views borrow argv's strings, which outlive Run.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return quadrel::load::Run(argv[0], args);
}
