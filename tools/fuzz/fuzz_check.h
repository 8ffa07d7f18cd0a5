#pragma once
// The property check of the fuzz targets: stops the run, saying which check failed.

#include <cstdio>
#include <cstdlib>

namespace quadrel::fuzz {

inline void Check(bool ok, int line = __builtin_LINE(), const char* file = __builtin_FILE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%d\n", file, line);
  std::abort();
}

}  // namespace quadrel::fuzz
