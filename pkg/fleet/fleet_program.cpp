/*
 * Checks the fleet options and builds the running parts from them. FleetOptionError has to accept
 * the options first, because Prepare and Serve use the parsed durations without testing them
 * again. Prepare starts the directory, so identifiers can be had before the server runs; Serve
 * then adds the internal listener, the member and the sidecar lifecycle. Parts that were not asked
 * for stay null, and the later calls test for that. Serving, Drain and Stop carry the process
 * through the rest of its life.
 */
#include "pkg/fleet/fleet_program.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/base/host_port.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/clock/asio_pool.h"
#include "pkg/fleet/agones.h"
#include "pkg/fleet/directory.h"
#include "pkg/fleet/lifecycle.h"
#include "pkg/fleet/member.h"
#include "pkg/server/server.h"

namespace quadrel::fleet {

// Takes a whole number directly followed by its unit. "1.5s" fails because ".5s" is left as the
// unit, and " 10s" fails because from_chars skips no spaces. Zero passes here; callers that need
// more check it themselves.
std::expected<clock::Duration, Error> ParseDuration(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, text.data() + text.size() - end);
  auto bad = [&] {
    return std::unexpected(
        Error{fmt::format("invalid duration {:?}: write it as 500ms, 10s, 2m or 1h", text)});
  };
  if (ec != std::errc{} || n < 0 || end == text.data()) return bad();
  constexpr std::int64_t kMost = 100LL * 24 * 3600;  // seconds: no duration here is longer
  // The limit is scaled to the unit instead of n to seconds, so a huge n cannot overflow: 8640000
  // s is 2400 h, so "2400h" passes and "2401h" does not.
  if (unit == "ms" && n <= kMost * 1000) return std::chrono::milliseconds(n);
  if (unit == "s" && n <= kMost) return std::chrono::seconds(n);
  if (unit == "m" && n <= kMost / 60) return std::chrono::minutes(n);
  if (unit == "h" && n <= kMost / 3600) return std::chrono::hours(n);
  return bad();
}

// Gives the first problem found, or an empty string when the options can be used.
std::string FleetOptionError(const FleetOptions& o, bool listen_tcp, bool listen_ssh) {
  for (auto [value, name] :
       {std::pair{o.fleet_ttl, "fleet-ttl"}, std::pair{o.fleet_renew, "fleet-renew"},
        std::pair{o.fleet_refresh, "fleet-refresh"}, std::pair{o.health_every, "health-every"},
        std::pair{o.drain_timeout, "drain-timeout"}}) {
    auto d = ParseDuration(value);
    if (!d) return fmt::format("-{}: {}", name, d.error().What());
    // A drain timeout of zero is allowed; the other four are intervals or lifetimes and must be
    // above zero.
    if (*d <= clock::Duration::zero() && std::string_view(name) != "drain-timeout") {
      return fmt::format("-{} must be above zero", name);
    }
  }
  // The loop above has parsed both values, so they can be used without a test. Equal values are
  // refused too.
  if (*ParseDuration(o.fleet_renew) >= *ParseDuration(o.fleet_ttl)) {
    return "-fleet-renew must be shorter than -fleet-ttl, or records expire between renewals";
  }
  if (o.max_relays < 0) return "-max-relays must not be negative";
  if (!o.game_server.empty()) {
    if (!listen_ssh)
      return "-game-server is where the SSH front end's players play: give -listen-ssh";
    if (auto hp = SplitHostPort(o.game_server, PortUse::kDial); !hp) {
      return fmt::format("invalid value {} for flag -game-server: {}", o.game_server,
                         hp.error().What());
    }
  }
  if (!o.directory.empty()) {
    if (o.fleet_listen.empty())
      return "-directory needs -fleet-listen, where other instances relay joins to";
    if (!listen_tcp) return "-directory needs -listen-tcp, where its players come in";
    auto hp = SplitHostPort(o.fleet_listen, PortUse::kListen);
    if (!hp) {
      return fmt::format("invalid value {} for flag -fleet-listen: {}", o.fleet_listen,
                         hp.error().What());
    }
    // Such a host says where to listen, not where to connect, so the bound address would be no use
    // to other instances.
    const bool every_interface = hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::";
    if (every_interface && o.fleet_address.empty()) {
      return "-fleet-listen on every interface needs -fleet-address, the address others reach";
    }
    if (!o.fleet_address.empty()) {
      if (auto a = SplitHostPort(o.fleet_address, PortUse::kDial); !a) {
        return fmt::format("invalid value {} for flag -fleet-address: {}", o.fleet_address,
                           a.error().What());
      }
    }
  } else if (!o.fleet_listen.empty() || !o.fleet_address.empty()) {
    // Refused rather than ignored, since these flags have no effect without a directory.
    return "-fleet-listen and -fleet-address need -directory";
  }
  return "";
}

std::expected<std::unique_ptr<FleetRuntime>, Error> FleetRuntime::Prepare(
    const FleetOptions& options, game::LogSink log) {
  std::unique_ptr<FleetRuntime> r(new FleetRuntime);
  r->options_ = options;
  r->log_ = std::move(log);
  r->drain_timeout_ = *ParseDuration(options.drain_timeout);
  r->health_every_ = *ParseDuration(options.health_every);
  if (!options.directory.empty()) {
    DirectorySettings d;
    d.url = options.directory;
    d.instance = options.fleet_instance;
    d.address = options.fleet_address;  // or the bound address, once it is known
    d.ttl = *ParseDuration(options.fleet_ttl);
    d.renew = *ParseDuration(options.fleet_renew);
    d.refresh = *ParseDuration(options.fleet_refresh);
    d.log = r->log_;
    auto started = Directory::Start(std::move(d));
    // Returning here destroys r, whose destructor calls Stop; that works because Stop tests each
    // part for null.
    if (!started) return std::unexpected(started.error());
    r->directory_ = std::move(*started);
  }
  return r;
}

FleetRuntime::~FleetRuntime() { Stop(); }

// Needs a directory, so it may be called only when one was configured.
std::int32_t FleetRuntime::AllocateId() { return directory_->AllocateId(); }

// A timeout is not reported: the directory can still give out identifiers, from its own range.
void FleetRuntime::WaitForIds(clock::Duration timeout) {
  if (directory_) directory_->WaitForIds(timeout);
}

// On an error the parts already started stay in place until Stop or the destructor ends them.
std::expected<void, Error> FleetRuntime::Serve(clock::AsioPool& pool,
                                               std::shared_ptr<game::Server> server,
                                               std::string_view players_tcp,
                                               game::ConnSettings conn, std::int32_t ceiling) {
  server_ = server;
  auto& io = pool.context(0);
  if (directory_) {
    auto internal = server->Listen(io, options_.fleet_listen);
    if (!internal) return std::unexpected(internal.error());
    // The actual address is known only after Listen, so it is set here, before the member starts
    // with this directory.
    if (options_.fleet_address.empty()) directory_->SetAddress(internal->address);
    MemberSettings m;
    m.gateway.conn = std::move(conn);
    m.gateway.ceiling = ceiling;
    m.gateway.log = log_;
    m.max_relays = options_.max_relays;
    // At least once a second, and faster if renewal is: a renewal of 10s gives 1s, one of 300ms
    // gives 300ms.
    m.publish_every =
        std::min<clock::Duration>(*ParseDuration(options_.fleet_renew), std::chrono::seconds(1));
    auto member = Member::Start(io, pool.clock(), server, directory_, players_tcp, std::move(m));
    if (!member) return std::unexpected(member.error());
    member_ = std::move(*member);
  }
  if (options_.agones) {
    auto port = SidecarPort(std::getenv("AGONES_SDK_HTTP_PORT"));
    if (!port) return std::unexpected(port.error());
    LifecycleSettings l;
    l.agones.port = *port;
    l.agones.log = log_;
    l.health_every = health_every_;
    // One clock on each context of the pool, so the lifecycle can reach every one of them and not
    // just the first.
    std::vector<std::shared_ptr<clock::Clock>> probes;
    for (int i = 0; i < pool.size(); ++i) probes.push_back(clock::NewAsioClock(pool.context(i)));
    // The member is passed as a plain pointer: it is null without a directory, and otherwise must
    // outlive the lifecycle.
    lifecycle_ = std::make_unique<Lifecycle>(pool.clock(), std::move(probes), server, member_.get(),
                                             std::move(l));
  }
  return {};
}

void FleetRuntime::Serving() {
  if (lifecycle_) lifecycle_->Ready();
}

// Does nothing without a lifecycle, that is, when the sidecar option is off.
void FleetRuntime::Drain() {
  if (!lifecycle_) return;
  if (log_) log_("draining: no new games or joins; waiting for running matches");
  // The callback holds this object, so the runtime must stay alive through the drain. It closes
  // the gateway first and then the server's listeners.
  const bool told = lifecycle_->Drain(drain_timeout_, [this] {
    if (member_) member_->gateway().Close();
    if (server_) server_->StopListening();
  });
  if (log_)
    log_(told ? "drained; the sidecar shuts the game server down"
              : "drained; the sidecar did not answer the shutdown");
}

void FleetRuntime::CancelDrain() {
  if (lifecycle_) lifecycle_->CancelDrain();
}

// The destructor calls this again after an explicit Stop, so stopping a part twice must be
// harmless. The lifecycle goes while the member object still exists, because it holds a plain
// pointer to it. The directory comes last, since the member works through it.
void FleetRuntime::Stop() {
  if (member_) member_->Stop();
  lifecycle_.reset();
  if (directory_) directory_->Stop();
}

}  // namespace quadrel::fleet
