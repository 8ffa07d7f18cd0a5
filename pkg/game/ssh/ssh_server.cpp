/*
 * Host returns at once without keeping the queue; Shutdown does nothing.
 */
#include "pkg/game/ssh/ssh_server.h"

namespace quadrel::game::ssh {

void SSHServer::Host(IncomingQueue) {}

void SSHServer::Shutdown(std::string_view) {}

}  // namespace quadrel::game::ssh
