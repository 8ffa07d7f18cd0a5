#pragma once
// Process-wide settings the server makes at start.

#include <cstdint>
#include <expected>

#include "pkg/base/error.h"

namespace quadrel::server {

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft limit of open files to the hard limit (every player holds a descriptor);
// gives the limits now in force.
std::expected<OpenFileLimit, Error> RaiseOpenFileLimit();

// A peer that goes away must be a failed write, not a dead process.
void IgnoreSigpipe();

}  // namespace quadrel::server
