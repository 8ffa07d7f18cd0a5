#pragma once
// The SSH front end's record: where it would listen, which client program it would run for
// each SSH user and which game server that client would join. This build carries no SSH
// transport, so it delivers no players; the server treats it like any other front end.

#include <string>
#include <string_view>

#include "pkg/game/server.h"

namespace quadrel::game::ssh {

class SSHServer : public ServerInterface {
 public:
  std::string ListenAddress;
  std::string QuadrelBinary;
  std::string QuadrelAddress;

  SSHServer(std::string listen_address, std::string quadrel_binary, std::string quadrel_address)
      : ListenAddress(std::move(listen_address)),
        QuadrelBinary(std::move(quadrel_binary)),
        QuadrelAddress(std::move(quadrel_address)) {}

  // Nothing to serve without an SSH transport.
  void Host(IncomingQueue new_players) override;
  void Shutdown(std::string_view reason) override;
};

}  // namespace quadrel::game::ssh
