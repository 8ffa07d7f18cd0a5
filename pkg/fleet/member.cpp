/*
 * Assembles an instance's gateway, relay count and directory publisher, and takes them down again.
 * One shared draining flag is read by the gateway's callback and by each timed publish, so a drain
 * reaches both without restarting anything.
 */
#include "pkg/fleet/member.h"

#include "pkg/fleet/fleet_view.h"

namespace quadrel::fleet {

std::expected<std::unique_ptr<Member>, Error> Member::Start(boost::asio::io_context& io,
                                                            std::shared_ptr<clock::Clock> clock,
                                                            std::shared_ptr<game::Server> server,
                                                            std::shared_ptr<Directory> directory,
                                                            std::string_view players_address,
                                                            MemberSettings settings) {
  std::unique_ptr<Member> m(new Member);
  m->clock_ = clock;
  m->server_ = server;
  m->relays_ = std::make_shared<RelayBook>(settings.max_relays);
  m->directory_ = std::move(directory);
  auto draining = m->draining_;
  settings.gateway.draining = [draining] { return draining->load(); };
  auto g = Gateway::Listen(io, clock, players_address, server, m->directory_.get(), m->relays_,
                           std::move(settings.gateway));
  if (!g) return std::unexpected(g.error());
  m->gateway_ = std::move(*g);
  if (m->directory_) {
    // The function owns what it uses and does not capture the Member, so the timer's copy keeps
    // the directory and server alive by itself.
    auto publish = [directory = m->directory_, server, draining] {
      directory->Publish(LocalGames(*server, draining->load()), draining->load());
    };
    // The first publish does not wait for the timer.
    publish();
    m->publisher_ = clock->RunEvery(settings.publish_every, publish);
  }
  return m;
}

Member::~Member() { Stop(); }

void Member::Drain() {
  draining_->store(true);
  // Publishing here tells the fleet of the drain without waiting up to publish_every.
  if (directory_) directory_->Publish(LocalGames(*server_, true), true);
}

void Member::Stop() {
  if (stopped_) return;
  stopped_ = true;
  gateway_->Close();
  clock_->Cancel(publisher_);
  gateway_->CloseRelays();
  if (directory_) directory_->Stop();
}

}  // namespace quadrel::fleet
