#pragma once
// The CPU profiler (gperftools) behind two calls, so that only this library links it.

#include <string>

namespace quadrel::debug {

// Starts writing a CPU profile into path; false when the profiler did not start.
bool StartCpuProfile(const std::string& path);
// Stops the profile and flushes it to its file; does nothing when none runs.
void StopCpuProfile();

}  // namespace quadrel::debug
