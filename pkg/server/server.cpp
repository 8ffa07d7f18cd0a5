#include "pkg/server/server.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/net/conn.h"

namespace quadrel::game {

namespace {

struct DefaultGame {
  std::string_view name;
  std::int32_t speed_limit;
};
constexpr DefaultGame kDefaultGames[] = {
    {"No speed limit", 0},
    {"Speed limit 100", 100},
    {"Speed limit 40", 40},
};

}  // namespace

void Server::LogHub::Put(std::string line) {
  std::lock_guard lock(mu);
  if (sink) sink(std::move(line));
}

Server::Server(PassKey, std::vector<std::shared_ptr<ServerInterface>> front_ends, int log_level,
               std::shared_ptr<clock::Clock> clock, ServerSettings settings)
    : I(std::move(front_ends)),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      log_level_(log_level),
      created_(clock_->WallNow()) {}

Server::~Server() = default;

std::expected<std::shared_ptr<Server>, Error> NewServer(
    std::vector<std::shared_ptr<ServerInterface>> front_ends, int log_level,
    std::shared_ptr<clock::Clock> clock, ServerSettings settings) {
  auto s = std::make_shared<Server>(Server::PassKey{}, std::move(front_ends), log_level,
                                    std::move(clock), std::move(settings));
  {
    std::unique_lock lock(s->mu_);
    for (const auto& d : kDefaultGames) {
      auto g = s->NewGameL();
      if (!g) return std::unexpected(g.error());
      std::lock_guard game_lock(**g);
      (*g)->Eternal = true;
      (*g)->Name = std::string(d.name);
      (*g)->SpeedLimit = d.speed_limit;
    }
  }
  s->Start();
  return s;
}

void Server::Start() {
  std::weak_ptr<Server> weak = weak_from_this();
  {
    std::unique_lock lock(mu_);
    sweeper_ = clock_->RunEvery(settings_.sweep_interval, [weak] {
      if (auto s = weak.lock()) s->Sweep();
    });
  }
  for (const auto& front_end : I) {
    front_end->Host([weak](IncomingPlayer p) {
      if (auto s = weak.lock()) s->Incoming(std::move(p));
    });
  }
}

void Server::SetLogger(LogSink logger) {
  std::lock_guard lock(logs_->mu);
  logs_->sink = std::move(logger);
}

std::expected<Server::MadeGame, Error> Server::MakeGame() {
  // The identifier is known only once the game is entered; its log lines read it then.
  auto id = std::make_shared<std::atomic<std::int32_t>>(0);
  auto game = game::NewGame(
      4, nullptr,
      [hub = logs_, id](std::string line) {
        hub->Put(fmt::format("Game {}: {}", id->load(std::memory_order_relaxed), line));
      },
      nullptr, clock_);
  if (!game) return std::unexpected(game.error());
  (*game)->LogLevel = log_level_;
  {
    std::lock_guard lock(**game);
    (*game)->SpectatorTotal = spectators_;
    (*game)->SpectatorChat = settings_.spectator_chat;
    (*game)->Observer = settings_.match_observer;
  }
  return MadeGame{*game, id};
}

void Server::EnterGameL(const MadeGame& made) {
  QUADREL_ASSERT_HELD(mu_);
  QUADREL_ASSERT_HELD(*made.game);
  // The lowest free identifier: a swept one if any (every identifier below the highest in
  // use that is not in Games is in free_ids_), else one above the highest.
  std::int32_t id = 0;
  if (settings_.next_game_id) {
    do {
      id = settings_.next_game_id();
    } while (id <= 0 || Games.contains(id));
  }
  while (id == 0 && !free_ids_.empty()) {
    id = *free_ids_.begin();
    free_ids_.erase(free_ids_.begin());
    if (Games.contains(id)) id = 0;
  }
  if (id == 0) id = Games.empty() ? 1 : Games.rbegin()->first + 1;
  made.game->ID = id;
  made.log_id->store(id, std::memory_order_relaxed);
  Games[id] = made.game;
}

std::expected<std::shared_ptr<Game>, Error> Server::NewGameL() {
  QUADREL_ASSERT_HELD(mu_);
  auto made = MakeGame();
  if (!made) return std::unexpected(made.error());
  std::lock_guard lock(*made->game);
  EnterGameL(*made);
  return made->game;
}

std::expected<NetworkAddress, Error> Server::Listen(boost::asio::io_context& io,
                                                    std::string_view address,
                                                    std::function<void()> ended) {
  ListenerOptions options = settings_.listener;
  if (!options.log) {
    options.log = [hub = logs_](std::string line) { hub->Put(std::move(line)); };
  }
  // The connections' own lines go to the server's log queue too, never straight to a
  // standard error that may be stuck.
  options.conn.decode = kServerDecodeLimits;
  if (!options.conn.log) {
    options.conn.log = [hub = logs_](std::string_view line) { hub->Put(std::string(line)); };
  }
  auto listener = Listener::Open(io, clock_, address, std::move(options));
  if (!listener) return std::unexpected(listener.error());
  const NetworkAddress bound = (*listener)->Address();
  logs_->Put(fmt::format("{}: listening on {}", bound.network == "unix" ? "Socket" : "TCP",
                         bound.address));
  {
    std::unique_lock lock(mu_);
    if (stopped_) {
      (*listener)->Close();
    } else {
      listeners_.push_back(*listener);
    }
  }
  std::weak_ptr<Server> weak = weak_from_this();
  (*listener)->Start(
      [weak](std::shared_ptr<Conn> conn) {
        if (auto s = weak.lock()) {
          s->Incoming({"Anonymous", std::move(conn)});
        } else {
          conn->Close();
        }
      },
      std::move(ended));
  return (*listener)->Address();
}

void Server::StopListening() {
  std::shared_lock lock(mu_);
  for (const auto& l : listeners_) l->Close();
}

void Server::Stop() {
  std::vector<std::shared_ptr<Game>> games;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    for (const auto& l : listeners_) l->Close();
    clock_->Cancel(sweeper_);
    sweeper_ = clock::kNoTimer;
    for (const auto& [id, g] : Games) games.push_back(g);
  }
  for (const auto& g : games) {
    {
      std::lock_guard lock(*g);
      for (const auto& [id, p] : g->Players) p->Close();
    }
    g->StopTimers();
  }
  // Connections that never joined too: their handlers and timers hold the server.
  std::vector<std::shared_ptr<Conn>> conns;
  std::set<clock::TimerId> timers;
  {
    std::lock_guard lock(conns_mu_);
    for (const auto& w : conns_) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    conns_.clear();
    timers.swap(join_timers_);
  }
  for (auto id : timers) clock_->Cancel(id);
  for (const auto& c : conns) c->Close();
  for (const auto& front_end : I) front_end->Shutdown("server stopped");
}

void Server::Sweep() {
  // Found under the shared lock, so Stats and game lists are held up only for the erasing;
  // a terminated game never comes back.
  std::vector<std::pair<std::int32_t, std::shared_ptr<Game>>> ended;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, g] : Games) {
      std::lock_guard game_lock(*g);
      if (g->Terminated) ended.emplace_back(id, g);
    }
  }
  if (ended.empty()) return;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, g] : ended) {
      auto it = Games.find(id);
      if (it == Games.end() || it->second != g) continue;
      Games.erase(it);
      if (!settings_.next_game_id) free_ids_.insert(id);
    }
  }
  ended.clear();
  // Players have left: the allocator would keep what they used (measured: 40 MB resident
  // after a churn of 1,000 players, 23 MB once trimmed) until the next crowd.
  ::malloc_trim(0);
}

std::int64_t Server::Connections() {
  std::lock_guard lock(conns_mu_);
  std::erase_if(conns_, [](const auto& w) {
    auto c = w.lock();
    return !c || c->Terminated();
  });
  return static_cast<std::int64_t>(conns_.size());
}

void Server::Incoming(IncomingPlayer incoming) {
  {
    std::lock_guard lock(conns_mu_);
    // Pruned here too, so a long run of short connections does not grow the list.
    if (conns_.size() >= 64 && conns_.size() % 64 == 0) {
      std::erase_if(conns_, [](const auto& w) {
        auto c = w.lock();
        return !c || c->Terminated();
      });
    }
    conns_.push_back(incoming.Conn);
  }
  // The dispatcher: each accepted connection gets its player and join handler in turn.
  clock_->Post([self = shared_from_this(), incoming = std::move(incoming)] {
    auto player = NewPlayer(incoming.Name, incoming.Conn, self->clock_->Now());
    player->chat = RateLimit(self->settings_.chat_burst, self->settings_.chat_interval);
    self->handleNewPlayer(player);
  });
}

std::vector<ListedGame> Server::ListGames() {
  std::vector<ListedGame> list;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, g] : Games) {
      std::lock_guard game_lock(*g);
      if (g->Terminated) continue;
      list.push_back(g->ListingL());
    }
  }
  std::sort(list.begin(), list.end(), [](const ListedGame& a, const ListedGame& b) {
    if (a.Players != b.Players) return a.Players > b.Players;
    return a.Name < b.Name;
  });
  return list;
}

GameCommandStats Server::StatsTotals() {
  GameCommandStats stats;
  stats.Created = created_;
  stats.CreatedOffset = LocalUtcOffset(created_);  // written in the server's local time
  std::shared_lock lock(mu_);
  stats.Games = static_cast<std::int32_t>(Games.size());
  // Without the games' locks: a game busy with a join or a broadcast does not hold it up.
  for (const auto& [id, g] : Games) stats.Players += g->PlayerCount.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace quadrel::game
