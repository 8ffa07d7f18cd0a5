#pragma once
// One instance's part in a fleet, put together: the directory (made first, since the
// server's game identifiers come from it), the publisher that hands the server's games to
// it every `publish_every`, the relay count and the players' gateway.

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/fleet/directory.h"
#include "pkg/fleet/gateway.h"
#include "pkg/fleet/relay.h"
#include "pkg/server/server.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::fleet {

struct MemberSettings {
  GatewaySettings gateway{};
  clock::Duration publish_every = std::chrono::seconds(1);
  std::int64_t max_relays = 0;  // 0: no ceiling
};

class Member {
 public:
  static std::expected<std::unique_ptr<Member>, Error> Start(boost::asio::io_context& io,
                                                             std::shared_ptr<clock::Clock> clock,
                                                             std::shared_ptr<game::Server> server,
                                                             std::shared_ptr<Directory> directory,
                                                             std::string_view players_address,
                                                             MemberSettings settings);
  // Stop, if not done.
  ~Member();

  // Stops accepting players, ends the publisher, every relay and the directory (whose
  // record goes with it). The directory may be null (a fleet of one).
  void Stop();

  // From now on the instance's games are listed as closed and no join is relayed here.
  void Drain();
  bool Draining() const { return draining_->load(); }

  Gateway& gateway() { return *gateway_; }
  Directory* directory() { return directory_.get(); }
  // Relayed players this instance carries now.
  std::int64_t Relays() const { return relays_->Active(); }

 private:
  Member() = default;

  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<game::Server> server_;
  std::shared_ptr<Directory> directory_;  // shared with the publisher's timer
  std::shared_ptr<RelayBook> relays_;
  std::shared_ptr<Gateway> gateway_;
  std::shared_ptr<std::atomic<bool>> draining_ = std::make_shared<std::atomic<bool>>(false);
  clock::TimerId publisher_ = clock::kNoTimer;
  bool stopped_ = false;
};

}  // namespace quadrel::fleet
