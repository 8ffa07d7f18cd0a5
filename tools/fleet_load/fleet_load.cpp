// Bots against a fleet on this machine: a redis-server and three quadrel-server instances
// (the first relays, the other two hold the games). Every game has three bots: two join
// through the instance that holds it, one through the first instance, whose join is
// relayed; so a third of the players are relayed, and the first instance's CPU is what the
// relays cost. Prints each instance's CPU, the CPU per hosted player and per relayed
// player, and the lateness of the playfield broadcasts for local and relayed bots.
//
// With --baseline PATH a fourth instance, running the server at PATH, relays beside the
// first: the relayed bots alternate between the two, so one run compares two builds'
// relays under the same load, at the same moment.
//
//   quadrel-fleet-load [--players 3000] [--duration 40] [--ramp 20] [--threads 4]
//                      [--pace 60] [--server PATH] [--baseline PATH] [--redis PATH]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "pkg/bot/bot.h"
#include "pkg/game/game.h"
#include "pkg/net/conn.h"
#include "tools/load/io_pool.h"
#include "tools/load/raw_client.h"
#include "tools/load/stats.h"
#include "tools/load/target.h"

namespace quadrel::load {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Counts {
  Samples local, relayed[2];  // broadcast lateness, microseconds; relayed by relay 0 or 1
  std::atomic<int> joined{0}, unexpected{0};
  std::atomic<bool> measuring{false};
};

class Listener : public bot::BotListener {
 public:
  // relay: -1 for a local bot, else which relay carries it.
  Listener(Counts& c, int relay) : c_(c), relay_(relay) {}
  void OnJoined() override { ++c_.joined; }
  void OnBroadcast(std::optional<clock::Duration> interval) override {
    if (!interval || !c_.measuring) return;
    const auto late =
        std::chrono::duration_cast<std::chrono::microseconds>(*interval - game::kDistributeInterval)
            .count();
    (relay_ < 0 ? c_.local : c_.relayed[relay_]).Add(std::max<std::int64_t>(late, 0));
  }
  void OnClosed(bool expected) override {
    if (!expected) ++c_.unexpected;
  }

 private:
  Counts& c_;
  const int relay_;
};

// The game identifiers a game list on `address` shows.
std::set<std::int32_t> Listed(const std::string& address) {
  std::set<std::int32_t> ids;
  RawClient c(address);
  if (!c.Ok() || !c.Send(R"({"cmd":16,"Data":{}})")) return ids;
  for (;;) {
    auto line = c.ReadLine(5s);
    if (!line) return ids;
    auto v = boost::json::parse(*line).as_object();
    if (v.at("cmd").as_int64() != 16) continue;
    if (const auto* g = v.at("Data").as_object().if_contains("g")) {
      for (const auto& e : g->as_array())
        ids.insert(static_cast<std::int32_t>(e.at("ID").as_int64()));
    }
    return ids;
  }
}

struct Options {
  int players = 3000;
  double duration = 40, ramp = 20;
  int threads = 4, pace = 60;
  std::string server = QUADREL_SERVER_PATH;
  std::string baseline;  // a second relay's server, when comparing
  std::string redis = "/usr/bin/redis-server";
};

int Run(const Options& o) {
  Counts counts;
  const int redis_port = FreeLoopbackPort();
  Target redis({o.redis, "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no"},
               [](const std::string&) {});
  if (redis.Pid() <= 0) {
    std::fprintf(stderr, "cannot start redis-server\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);  // redis-server's start; the instances retry anyway
  // 0 relays, 1 and 2 host the games, 3 (with a baseline) relays too.
  const int instances = o.baseline.empty() ? 3 : 4;
  const int relays = instances - 2;
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<Target>> servers;
  std::mutex mu;
  std::map<std::string, std::int32_t> created;  // game name to identifier
  static const std::regex made(R"(Game (\d+): Player \S+ created new game (load-\d+))");
  for (int i = 0; i < instances; ++i) {
    addresses.push_back(fmt::format("127.0.0.1:{}", FreeLoopbackPort()));
    servers.push_back(std::make_unique<Target>(
        std::vector<std::string>{i == 3 ? o.baseline : o.server, "--listen-tcp", addresses.back(),
                                 "--fleet-listen", fmt::format("127.0.0.1:{}", FreeLoopbackPort()),
                                 "--directory", fmt::format("redis://127.0.0.1:{}/0", redis_port),
                                 "--fleet-instance", fmt::format("load-{}", i)},
        [&mu, &created](const std::string& line) {
          std::smatch m;
          if (std::regex_search(line, m, made)) {
            std::lock_guard lock(mu);
            created[m[2].str()] = std::stoi(m[1].str());
          }
        }));
  }
  std::this_thread::sleep_for(1s);  // the instances open and publish
  for (int i = 0; i < instances; ++i) std::printf("instance %d: pid %d\n", i, servers[i]->Pid());
  std::fflush(stdout);

  IoPool pool(o.threads, false);
  std::mutex bots_mu;
  std::vector<std::shared_ptr<bot::Bot>> bots;
  auto start_bot = [&](int instance, std::string name, std::int32_t game,
                       std::optional<game::ListedGame> listing, int relay, int slot) {
    bot::BotSettings s;
    s.name = std::move(name);
    s.game_id = game;
    s.listing = std::move(listing);
    s.pieces_per_minute = o.pace;
    auto listener = std::make_shared<Listener>(counts, relay);
    auto& clock = pool.Clock(slot);
    game::AsyncConnect(pool.Context(slot), clock, addresses[instance],
                       [&, s, listener, clock](game::ConnectResult c) {
                         if (!c) {
                           ++counts.unexpected;
                           return;
                         }
                         auto b = bot::Bot::Start(*c, clock, s, listener);
                         std::lock_guard lock(bots_mu);
                         bots.push_back(std::move(b));
                       });
  };
  const int games = o.players / 3;
  const auto step = std::chrono::duration<double>(o.ramp / games);
  auto next = SteadyClock::now();
  std::vector<int> unknown;                            // games whose identifier is not known yet
  std::vector<std::pair<int, std::int32_t>> unlisted;  // not yet listed on the first instance
  auto advance = [&] {
    std::erase_if(unknown, [&](int p) {
      std::int32_t id = 0;
      {
        std::lock_guard lock(mu);
        auto it = created.find(fmt::format("load-{}", p));
        if (it == created.end()) return false;
        id = it->second;
      }
      start_bot(1 + p % 2, fmt::format("l{}", p), id, std::nullopt, -1, p);
      unlisted.emplace_back(p, id);
      return true;
    });
    if (unlisted.empty()) return;
    // A player joins a game it has seen listed: the relayed bot waits until its relay
    // lists it.
    std::set<std::int32_t> listed[2];
    for (int r = 0; r < relays; ++r) listed[r] = Listed(addresses[r == 0 ? 0 : 3]);
    std::erase_if(unlisted, [&](const std::pair<int, std::int32_t>& f) {
      const int r = (f.first / 2) % relays;  // both relays carry games of both hosts
      if (!listed[r].contains(f.second)) return false;
      start_bot(r == 0 ? 0 : 3, fmt::format("r{}", f.first), f.second, std::nullopt, r, f.first);
      return true;
    });
  };
  auto last_check = SteadyClock::now();
  for (int g = 0; g < games; ++g) {
    const int home = 1 + g % 2;
    game::ListedGame listing;
    listing.Name = fmt::format("load-{}", g);
    listing.MaxPlayers = 3;
    start_bot(home, fmt::format("c{}", g), 0, listing, -1, g);
    unknown.push_back(g);
    if (SteadyClock::now() - last_check > 250ms) {
      advance();
      last_check = SteadyClock::now();
    }
    next += std::chrono::duration_cast<SteadyClock::duration>(step);
    std::this_thread::sleep_until(next);
  }
  const auto deadline = SteadyClock::now() + 60s;
  while ((!unknown.empty() || !unlisted.empty() || counts.joined < games * 3) &&
         SteadyClock::now() < deadline) {
    advance();
    std::this_thread::sleep_for(250ms);
  }
  std::printf("joined %d of %d bots\n", counts.joined.load(), games * 3);
  std::printf("measuring for %.0f s\n", o.duration);
  std::fflush(stdout);

  std::vector<ProcSample> start;
  for (auto& s : servers) start.push_back(SampleProcess(s->Pid()));
  const auto t0 = SteadyClock::now();
  counts.measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
  counts.measuring = false;
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::vector<double> cores;
  for (int i = 0; i < instances; ++i) {
    cores.push_back((SampleProcess(servers[i]->Pid()).cpu_seconds - start[i].cpu_seconds) /
                    seconds);
  }
  const int hosted = games * 3;
  const double per_hosted_us = (cores[1] + cores[2]) / hosted * 1e6;
  std::printf("instance 1 (hosts %d players): %.3f cores\n", hosted / 2, cores[1]);
  std::printf("instance 2 (hosts %d players): %.3f cores\n", hosted - hosted / 2, cores[2]);
  std::printf("CPU per hosted player: %.1f us/s\n", per_hosted_us);
  const auto local = counts.local.Summarise();
  std::printf("broadcast lateness local:   p50 %.2f p99 %.2f max %.2f ms (%zu samples)\n",
              local.p50, local.p99, local.max, local.count);
  double per_relayed_us[2]{};
  for (int r = 0; r < relays; ++r) {
    // Games g with (g / 2) % relays == r are relayed by relay r.
    int relayed = 0;
    for (int g = 0; g < games; ++g) relayed += (g / 2) % relays == r;
    const int i = r == 0 ? 0 : 3;
    const char* which =
        r == 0 ? (relays == 1 ? "relay" : "relay (this build)") : "relay (baseline)";
    per_relayed_us[r] = cores[i] / relayed * 1e6;
    const auto far = counts.relayed[r].Summarise();
    std::printf("instance %d, %s, relays %d players: %.3f cores\n", i, which, relayed, cores[i]);
    std::printf(
        "  extra CPU per relayed player (its relay): %.1f us/s (%.0f%% of a hosted one; a relayed "
        "player costs %.2f times a local one)\n",
        per_relayed_us[r], 100 * per_relayed_us[r] / per_hosted_us,
        (per_hosted_us + per_relayed_us[r]) / per_hosted_us);
    std::printf("  broadcast lateness relayed: p50 %.2f p99 %.2f max %.2f ms (%zu samples)\n",
                far.p50, far.p99, far.max, far.count);
  }
  if (relays == 2) {
    std::printf("relay CPU, this build against the baseline: %.2f\n",
                per_relayed_us[0] / per_relayed_us[1]);
  }
  std::printf("unexpected closes: %d\n", counts.unexpected.load());
  {
    std::lock_guard lock(bots_mu);
    for (auto& b : bots) b->Leave();
  }
  std::this_thread::sleep_for(1s);  // the bots' Disconnects go out
  pool.Stop();
  for (auto& s : servers) s->Stop();
  redis.Stop();
  return counts.joined == games * 3 && counts.unexpected == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quadrel::load

int main(int argc, char** argv) {
  quadrel::load::Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--players")
      o.players = std::stoi(v);
    else if (a == "--duration")
      o.duration = std::stod(v);
    else if (a == "--ramp")
      o.ramp = std::stod(v);
    else if (a == "--threads")
      o.threads = std::stoi(v);
    else if (a == "--pace")
      o.pace = std::stoi(v);
    else if (a == "--server")
      o.server = v;
    else if (a == "--baseline")
      o.baseline = v;
    else if (a == "--redis")
      o.redis = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  return quadrel::load::Run(o);
}
