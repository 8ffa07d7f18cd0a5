#pragma once
// The server program from its command line to its exit status.

#include <memory>
#include <span>
#include <string_view>

#include "cmd/quadrel-server/options.h"
#include "pkg/ssh/ssh_server.h"

namespace quadrel::server {

// Runs the server until an interrupt or terminate signal; gives the exit status: 0 after a
// signal, 1 for a fatal error (one bare line on standard error), 2 for an option error.
int Run(std::string_view program, std::span<const std::string_view> args);

// The SSH front end the options describe: its clients join the socket path when there is
// one, else the TCP address; its lines go to log.
std::shared_ptr<game::ssh::SSHServer> MakeSSHFrontEnd(const Options& options,
                                                      game::LogSink log = {});

}  // namespace quadrel::server
