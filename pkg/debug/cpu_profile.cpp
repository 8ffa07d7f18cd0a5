/*
 * Wraps the process-wide gperftools profiler, turning its integer start result into a bool.
 */
#include "pkg/debug/cpu_profile.h"

#include <gperftools/profiler.h>

namespace quadrel::debug {

bool StartCpuProfile(const std::string& path) { return ProfilerStart(path.c_str()) != 0; }

void StopCpuProfile() { ProfilerStop(); }

}  // namespace quadrel::debug
