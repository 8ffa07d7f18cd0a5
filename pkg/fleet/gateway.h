#pragma once
// The players' door of an instance in a fleet. It accepts TCP players and reads what they
// send before their join without taking it off the socket (MSG_PEEK): a game list is
// answered from the whole fleet, pings are answered, other lines before the join are
// skipped as the server skips them. At the JoinGame it decides where the player goes:
//   - here (a game of this instance, a new or practice game, or a game nobody holds): the
//     socket, with the JoinGame still unread in it, becomes a connection of this
//     instance's server, which reads the join as if it had accepted the player itself;
//   - another instance: the JoinGame line is taken off and, with everything after it,
//     relayed byte for byte to that instance's internal address (Relay), so the player's
//     client speaks to the game's server as to any server. The protocol has no redirect.
// A relay counts against the instance's relay ceiling; when it cannot be had (the ceiling,
// or the other instance cannot be reached) the player gets "Failed to join game" and is
// closed when its join time is up, as the server does.
//
// Internal addresses (where other instances relay to) are plain server listeners, never a
// gateway: a relayed join is never relayed again.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/fleet/relay.h"
#include "pkg/net/conn.h"
#include "pkg/server/server.h"
#include "pkg/wire/address.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::fleet {

class Directory;

struct GatewaySettings {
  // For the connections handed to the server (its listener's settings).
  game::ConnSettings conn{};
  RelaySettings relay{};
  clock::Duration join_timeout = game::kJoinTimeout;
  clock::Duration dial_timeout = std::chrono::seconds(5);
  // A game without a player limit of its own takes at most this many.
  std::int32_t ceiling = game::kDefaultMaxPlayersPerGame;
  // True while the instance drains: its games are listed as closed.
  std::function<bool()> draining{};
  std::function<void(std::string)> log{};
};

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  // Listens on a TCP address (host:port; port 0 picks one). `directory` may be null (a
  // fleet of one); it and `relays` must outlive the gateway.
  static std::expected<std::shared_ptr<Gateway>, Error> Listen(
      boost::asio::io_context& io, std::shared_ptr<clock::Clock> clock, std::string_view address,
      std::shared_ptr<game::Server> server, Directory* directory, std::shared_ptr<RelayBook> relays,
      GatewaySettings settings);
  ~Gateway();

  game::NetworkAddress Address() const { return address_; }
  // Stops accepting; players being admitted and relays go on.
  void Close();
  // Ends every relay (for the end of the program).
  void CloseRelays();

  // This instance's games and the fleet's, as a game list answers them.
  std::vector<game::ListedGame> Listing();

  struct Impl;
  Gateway(std::shared_ptr<Impl> impl, game::NetworkAddress address);

 private:
  std::shared_ptr<Impl> impl_;
  game::NetworkAddress address_;
};

}  // namespace quadrel::fleet
