// Creating games, joining and leaving, broadcasting, and starting, resetting and stopping
// matches.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/game/game.h"
#include "pkg/game/match_observer.h"
#include "pkg/mino/bag.h"
#include "pkg/mino/matrix.h"
#include "pkg/net/conn.h"

namespace quadrel::game {
namespace {

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Every game of a rank has the same shapes, and generating them was most of the cost of
// creating a game. Never freed: games may be made until the process ends.
std::expected<std::vector<mino::Mino>, Error> ShapesOfRank(int rank) {
  static std::mutex mu;
  static auto* made = new std::map<int, std::vector<mino::Mino>>;
  std::lock_guard lock(mu);
  if (auto it = made->find(rank); it != made->end()) return it->second;
  auto minos = mino::Generate(rank);
  if (minos) made->emplace(rank, *minos);
  return minos;
}

}  // namespace

Game::Game(PassKey, int rank, std::vector<mino::Mino> minos, OutFn out, LogSink logger,
           event::DrawSink draw, std::shared_ptr<clock::Clock> clock)
    : Rank(rank),
      Minos(std::move(minos)),
      server_(!out),
      out_(std::move(out)),
      logger_(std::move(logger)),
      draw_(std::move(draw)),
      clock_(std::move(clock)),
      strand_(clock_->MakeStrand()) {
  LocalPlayer = server_ ? -1 : 0;
}

Game::~Game() { StopTimers(); }

std::expected<std::shared_ptr<Game>, Error> NewGame(int rank, OutFn out, LogSink logger,
                                                    event::DrawSink draw,
                                                    std::shared_ptr<clock::Clock> clock) {
  auto minos = ShapesOfRank(rank);
  if (!minos) return std::unexpected(minos.error());
  auto g = std::make_shared<Game>(Game::PassKey{}, rank, std::move(*minos), std::move(out),
                                  std::move(logger), std::move(draw), std::move(clock));
  g->Every(kDropInterval, [](Game& game) { game.handleDropTerminatedPlayers(); });
  return g;
}

// --- Timers.

clock::TimerId Game::Every(clock::Duration period, std::function<void(Game&)> step) {
  std::weak_ptr<Game> weak = weak_from_this();
  std::lock_guard lock(timers_mu_);
  if (timers_stopped_) return clock::kNoTimer;
  clock::TimerId id = strand_->RunEvery(period, [weak, step = std::move(step)] {
    if (auto g = weak.lock()) step(*g);
  });
  timers_.insert(id);
  return id;
}

clock::TimerId Game::After(clock::Duration d, std::function<void(Game&)> step) {
  std::weak_ptr<Game> weak = weak_from_this();
  auto idp = std::make_shared<clock::TimerId>(clock::kNoTimer);
  std::lock_guard lock(timers_mu_);
  if (timers_stopped_) return clock::kNoTimer;
  // The callback forgets its id first; it cannot run before *idp is set, as it needs
  // timers_mu_ for that.
  *idp = strand_->RunAfter(d, [weak, idp, step = std::move(step)] {
    auto g = weak.lock();
    if (!g) return;
    {
      std::lock_guard l(g->timers_mu_);
      g->timers_.erase(*idp);
    }
    step(*g);
  });
  timers_.insert(*idp);
  return *idp;
}

void Game::Cancel(clock::TimerId id) {
  if (id == clock::kNoTimer) return;
  std::lock_guard lock(timers_mu_);
  strand_->Cancel(id);
  timers_.erase(id);
}

clock::TimerId Game::RunAfter(clock::Duration d, clock::Task fn) {
  return After(d, [fn = std::move(fn)](Game&) { fn(); });
}

void Game::StopTimers() {
  std::lock_guard lock(timers_mu_);
  timers_stopped_ = true;
  gravity_running_ = false;
  for (auto id : timers_) strand_->Cancel(id);
  timers_.clear();
  gravity_timer_ = clock::kNoTimer;
}

// --- Membership.

std::shared_ptr<Player> Game::LocalPlayerL() const {
  QUADREL_ASSERT_HELD(mu_);
  if (LocalPlayer <= 0) return nullptr;
  auto it = Players.find(LocalPlayer);
  if (it == Players.end() || !it->second->Matrix) return nullptr;
  return it->second;
}

void Game::MakePlayfieldsL(Player& p) {
  QUADREL_ASSERT_HELD(mu_);
  std::weak_ptr<Game> weak = weak_from_this();
  event::EventSink events = [weak](event::AnyEvent e) {
    if (auto g = weak.lock()) g->PostEvent(std::move(e));
  };
  // A server's playfields only mirror what clients report: without a clock they run no
  // timers (no lock delay, no fade that nobody would see).
  const auto clock = server_ ? nullptr : strand_;
  p.Preview = mino::NewMatrix(Rank, Rank - 2, 0, events, draw_, mino::MatrixPreview, clock);
  p.Matrix = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight, mino::kPlayfieldBuffer,
                             events, draw_, mino::MatrixPlayfield, clock);
  p.Preview->PlayerName = p.Name;
  p.Matrix->PlayerName = p.Name;
  // Only the local playfield moves by itself; its moves restart the gravity timer.
  p.Matrix->SetMoveSink([weak] {
    if (auto g = weak.lock()) g->RestartGravity();
  });
}

namespace {

void TerminatePlayfields(Player& p) {
  if (p.Preview) p.Preview->Terminate();
  if (p.Matrix) p.Matrix->Terminate();
}

EncodedCommand EncodeRoster(const std::map<std::int32_t, std::shared_ptr<Player>>& players) {
  GameCommandUpdateGame update;
  for (const auto& [id, p] : players) update.Players[id] = p->Name;
  return EncodeCommand(GameCommandAny(update));
}

EncodedCommand EncodeNotice(std::string text) {
  GameCommandMessage m;
  m.Player = -1;
  m.Message = std::move(text);
  return EncodeCommand(GameCommandAny(m));
}

using Members = std::map<std::int32_t, std::shared_ptr<Player>>;

// Every open player and spectator gets the roster and then the notice (the joiner its start
// in between), each encoded once. A member's lines are written back to back so that its
// connection usually sends them in one write instead of waking twice.
void WriteRosterAndNotice(const Members& players, const Members& spectators,
                          const EncodedCommand& roster, const EncodedCommand* notice,
                          const Player* joiner, const EncodedCommand* joiner_start) {
  for (const Members* members : {&players, &spectators}) {
    for (const auto& [id, p] : *members) {
      if (p->Terminated()) continue;
      p->Conn->Write(roster);
      if (joiner_start && p.get() == joiner) p->Conn->Write(*joiner_start);
      if (notice) p->Conn->Write(*notice);
    }
  }
}

std::optional<EncodedCommand> RunningStart(const Game& g) {
  QUADREL_ASSERT_HELD(g);
  if (!g.Started) return std::nullopt;
  GameCommandStartGame s;
  s.Seed = g.Seed;
  s.Started = true;
  return EncodeCommand(GameCommandAny(s));
}

}  // namespace

void Game::AddPlayer(std::shared_ptr<Player> player) {
  std::lock_guard lock(mu_);
  AddPlayerL(std::move(player));
}

void Game::AddPlayerL(std::shared_ptr<Player> player) {
  QUADREL_ASSERT_HELD(mu_);
  if (!player) return;
  std::int32_t id = player->ID();
  if (id == 0) {
    if (!server_) return;
    id = nextPlayer_;
    if (nextPlayer_ < std::numeric_limits<std::int32_t>::max()) ++nextPlayer_;
    player->SetID(id);
  }
  auto [it, inserted] = Players.try_emplace(id, player);
  if (!inserted && it->second != player) {
    TerminatePlayfields(*it->second);
    it->second = player;
  }
  PlayerCount.store(static_cast<std::int32_t>(Players.size()), std::memory_order_relaxed);
  MakePlayfieldsL(*player);
  // A player who joins a running match watches until the next one.
  if (Started) player->Matrix->SetGameOver();
  if (!server_) return;

  GameCommandJoinGame answer;
  answer.PlayerID = id;
  // The game joined, so that a player who asked for any game, or made one, learns which it
  // is and its limits; clients that ignore "l" in the answer are unaffected.
  answer.Listing = ListingL();
  player->Write(GameCommandAny(answer));
  const std::optional<EncodedCommand> start = RunningStart(*this);
  std::optional<EncodedCommand> notice;
  if (Players.size() > 1) {
    std::string text = fmt::format("{} has joined the game", player->Name);
    Log(kLogStandard, text);
    notice = EncodeNotice(std::move(text));
  }
  WriteRosterAndNotice(Players, Spectators, EncodeRoster(Players), notice ? &*notice : nullptr,
                       player.get(), start ? &*start : nullptr);
}

ListedGame Game::ListingL() const {
  QUADREL_ASSERT_HELD(mu_);
  return {.ID = ID,
          .Name = Name,
          .Players = static_cast<std::int32_t>(Players.size()),
          .MaxPlayers = MaxPlayers,
          .SpeedLimit = SpeedLimit,
          .Spectators = static_cast<std::int32_t>(Spectators.size())};
}

void Game::AddSpectatorL(std::shared_ptr<Player> spectator) {
  QUADREL_ASSERT_HELD(mu_);
  if (!spectator || !server_) return;
  const std::int32_t id = nextPlayer_;
  if (nextPlayer_ < std::numeric_limits<std::int32_t>::max()) ++nextPlayer_;
  spectator->SetID(id);
  Spectators[id] = spectator;

  GameCommandJoinGame answer;
  answer.PlayerID = id;
  answer.Watch = true;
  answer.Listing = ListingL();
  spectator->Write(GameCommandAny(answer));
  // Nobody else hears of a spectator: a hundred arriving would be a hundred notices.
  spectator->Write(EncodeRoster(Players));
  if (const auto start = RunningStart(*this)) spectator->Write(*start);
}

void Game::RemoveSpectatorL(std::int32_t id) {
  QUADREL_ASSERT_HELD(mu_);
  if (Spectators.erase(id) == 0) return;
  if (SpectatorTotal) SpectatorTotal->fetch_sub(1, std::memory_order_relaxed);
}

void Game::DismissSpectatorsL() {
  QUADREL_ASSERT_HELD(mu_);
  if (Spectators.empty()) return;
  const EncodedCommand notice = EncodeNotice(std::string(kGameEndedMessage));
  std::vector<std::weak_ptr<game::Conn>> conns;
  for (const auto& [id, p] : Spectators) {
    p->Write(notice);
    conns.push_back(p->Conn);
  }
  if (SpectatorTotal) {
    SpectatorTotal->fetch_sub(static_cast<std::int32_t>(Spectators.size()),
                              std::memory_order_relaxed);
  }
  Spectators.clear();
  // As for a player idled out: the notice is written before the link goes, and not by a
  // game timer, as the game's timers end with it.
  clock_->RunAfter(kIdleCloseDelay, [conns = std::move(conns)] {
    for (const auto& weak : conns) {
      if (auto c = weak.lock()) c->Close();
    }
  });
}

bool Game::AnyoneOpenL() const {
  QUADREL_ASSERT_HELD(mu_);
  for (const Members* members : {&Players, &Spectators}) {
    for (const auto& [id, p] : *members) {
      if (!p->Terminated()) return true;
    }
  }
  return false;
}

void Game::RemovePlayer(std::int32_t id) {
  std::lock_guard lock(mu_);
  RemovePlayerL(id);
}

void Game::RemovePlayerL(std::int32_t id) {
  QUADREL_ASSERT_HELD(mu_);
  if (id < 0) return;
  auto it = Players.find(id);
  if (it == Players.end()) return;
  auto player = it->second;
  Players.erase(it);
  PlayerCount.store(static_cast<std::int32_t>(Players.size()), std::memory_order_relaxed);
  TerminatePlayfields(*player);
  if (!server_) return;
  if (Players.empty()) {
    // No player is left to tell; the operator and the spectators are.
    Logf(kLogStandard, "{} has left the game", player->Name);
    if (!Spectators.empty()) {
      const EncodedCommand notice = EncodeNotice(fmt::format("{} has left the game", player->Name));
      WriteRosterAndNotice({}, Spectators, EncodeRoster(Players), &notice, nullptr, nullptr);
    }
    if (Eternal) {
      ResetEmptyL();
      Log(kLogStandard, "Nobody is left: the game is reset");
    } else if (!Terminated) {
      StopL();
      Log(kLogStandard, "Nobody is left: the game ends");
    }
    return;
  }
  std::string text = fmt::format("{} has left the game", player->Name);
  Log(kLogStandard, text);
  const EncodedCommand notice = EncodeNotice(std::move(text));
  WriteRosterAndNotice(Players, Spectators, EncodeRoster(Players), &notice, nullptr, nullptr);
}

// --- Broadcasts.

void Game::WriteAll(const GameCommandAny& c) {
  std::lock_guard lock(mu_);
  WriteAllL(c);
}

void Game::WriteAllL(const GameCommandAny& c) {
  QUADREL_ASSERT_HELD(mu_);
  if (!AnyoneOpenL()) return;
  if (const auto* update = std::get_if<GameCommandUpdateMatrix>(&c)) {
    // Each line must stay under the peer's limit, whatever the number of players.
    for (const auto& line : EncodeUpdateMatrixLines(*update, kMaxLineBytes)) {
      WriteAllEncodedL(line);
    }
    return;
  }
  WriteAllEncodedL(EncodeCommand(c));
}

void Game::WriteAllEncodedL(const EncodedCommand& c) {
  QUADREL_ASSERT_HELD(mu_);
  for (const Members* members : {&Players, &Spectators}) {
    for (const auto& [id, p] : *members) {
      if (!p->Terminated()) p->Conn->Write(c);
    }
  }
}

void Game::WriteMessage(std::string_view text) {
  QUADREL_ASSERT_HELD(mu_);
  Log(kLogStandard, text);
  GameCommandMessage m;
  m.Player = -1;
  m.Message = std::string(text);
  WriteAllL(m);
}

// --- Matches.

std::int64_t Game::Start(std::int64_t seed) {
  std::lock_guard lock(mu_);
  return StartL(seed);
}

std::int64_t Game::StartL(std::int64_t seed) {
  QUADREL_ASSERT_HELD(mu_);
  // A terminated game never starts again (a delayed start may fire after the end).
  if (gameOver_ || Started || Terminated) return Seed;
  Started = true;
  TimeStarted = clock_->Now();
  if (!server_ && LocalPlayer == 0) Fatal("failed to start game: player unknown");
  if (seed == 0) {
    seed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch())
            .count();
  }
  Seed = seed;

  for (const auto& [id, p] : Players) {
    // One bag per player, all seeded alike: everyone gets the same pieces and holes.
    auto bag = mino::NewBag(Seed, Minos, mino::kPlayfieldWidth);
    p->Preview->AttachBag(bag);
    p->Matrix->AttachBag(bag);
  }
  std::vector<std::int32_t> ids;
  for (const auto& [id, p] : Players) ids.push_back(id);
  for (auto id : ids) {
    auto it = Players.find(id);
    if (it == Players.end()) continue;
    if (!it->second->Matrix->TakePiece()) {
      Log(kLogStandard, "Failed to take piece while starting game for player ", id);
      auto removed = it->second;
      RemovePlayerL(id);
      // Out of the game, so nothing may keep reading its link (and keep the game alive).
      if (server_) removed->Close();
    }
  }

  bool first = !tasks_started_;
  tasks_started_ = true;
  if (server_) {
    GameCommandStartGame start;
    start.Seed = Seed;
    WriteAllL(start);
    if (Observer) Observer->MatchStartedL(*this);
    if (first) {
      distribute_timer_ = Every(kDistributeInterval, [](Game& g) { g.handleDistributeMatrixes(); });
      garbage_grid_ = clock_->Now();
      // Rows routed before the first start wait for its first tick.
      if (std::any_of(Players.begin(), Players.end(),
                      [](const auto& e) { return e.second->pendingGarbage > 0; })) {
        ArmGarbageL();
      }
    }
  } else if (first) {
    {
      std::lock_guard lock(timers_mu_);
      gravity_period_ = FallTime;
      gravity_running_ = !timers_stopped_;
    }
    RestartGravity();
    if (auto local = LocalPlayerL()) local->Matrix->HandleReceiveGarbage();
    Every(kSendMatrixInterval, [](Game& g) { g.handleSendMatrix(); });
  }

  Logf(kLogDebug, "Starting game {}", Seed);
  Draw(event::DrawObject::DrawAll);
  return Seed;
}

void Game::Reset() {
  std::lock_guard lock(mu_);
  ResetL();
}

void Game::ResetL() {
  QUADREL_ASSERT_HELD(mu_);
  Log(kLogDebug, "Resetting...");
  if (Observer) Observer->MatchClosedL(*this);
  Starting = false;
  Started = false;
  TimeStarted = {};
  setGameOverL(false);
  sentGameOverMatrix_ = false;
  for (const auto& [id, p] : Players) {
    p->totalGarbageSent = 0;
    p->totalGarbageReceived = 0;
    p->pendingGarbage = 0;
    p->Score = 0;
    p->Preview->Reset();
    p->Matrix->Reset();
  }
  // An empty JoinGame tells the clients to reset too.
  if (server_) WriteAllL(GameCommandJoinGame{});
  Draw(event::DrawObject::DrawAll);
}

void Game::StartAfterL(clock::Duration d) {
  QUADREL_ASSERT_HELD(mu_);
  Cancel(start_timer_);
  start_timer_ = After(d, [emptied = emptied_](Game& g) {
    std::lock_guard lock(g.mu_);
    g.start_timer_ = clock::kNoTimer;
    if (g.emptied_ != emptied) return;  // emptied and reset since
    g.StartL(0);
  });
}

void Game::ResetEmptyL() {
  QUADREL_ASSERT_HELD(mu_);
  ++emptied_;
  for (auto* timer : {&start_timer_, &restart_timer_, &distribute_timer_, &garbage_timer_}) {
    Cancel(*timer);
    *timer = clock::kNoTimer;
  }
  // The next start begins the distribution and the garbage grid afresh, as a first one does.
  tasks_started_ = false;
  ResetL();
  Seed = 0;
}

void Game::StopL() {
  QUADREL_ASSERT_HELD(mu_);
  if (Terminated || Eternal) return;
  Terminated = true;
  if (Observer) Observer->MatchClosedL(*this);
  std::vector<std::int32_t> ids;
  for (const auto& [id, p] : Players) ids.push_back(id);
  for (auto id : ids) RemovePlayerL(id);
  DismissSpectatorsL();
  // A terminated game leaves nothing scheduled behind.
  StopTimers();
}

void Game::setGameOverL(bool over) {
  QUADREL_ASSERT_HELD(mu_);
  if (gameOver_ == over) return;
  gameOver_ = over;
  if (!over) return;
  for (const auto& [id, p] : Players) p->Matrix->SetGameOver();
  Draw(event::DrawObject::DrawAll);
}

}  // namespace quadrel::game
