#pragma once
// Each session's own directory in the temporary directory, named after the server process
// that made it (its pid and start time), so that a later start can tell the directories of
// a server that died (a crash leaves them behind) from those of one still running.

#include <sys/types.h>
#include <string>

namespace quadrel::game::ssh {

// The mkdtemp template for a new session directory in temp_dir.
std::string SessionDirTemplate(const std::string& temp_dir);

// Removes the session directories in temp_dir whose server is no longer running; gives how
// many were removed. Directories of a running server, and everything else, stay.
int SweepSessionDirs(const std::string& temp_dir);

// The start time of process pid (clock ticks since boot, as /proc shows it), or -1 when
// there is no such process.
long long ProcessStartTime(pid_t pid);

}  // namespace quadrel::game::ssh
