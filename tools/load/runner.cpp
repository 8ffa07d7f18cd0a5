/*
 * Drives one load run from start to teardown and fills in a Result. Run starts the target process
 * and an io pool, then StartGroup adds game after game; on the server the first bot creates the
 * game, and the server's own log line, read on another thread, brings in the rest through
 * GameCreated. Callbacks on the io threads add samples to Totals only while measuring is set. The
 * run's thread meanwhile polls memory, churns and chats, and it reads the totals before it stops
 * anything. Where the runner's mu_ and a group's mu are both held, mu_ is taken first.
 */
#include "tools/load/runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/base/temp_dir.h"
#include "pkg/bot/bot.h"
#include "pkg/clock/asio_clock.h"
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

struct Group;

// Written by the io threads and read by the run's thread. joined and unexpected count from the
// first connect on; the samples wait for measuring.
struct Totals {
  Samples lateness;        // broadcast interval minus the period
  Samples stuck_lateness;  // the same, only the first game's bots
  Samples garbage;         // send to arrival
  Samples loop_lag;        // the tool's own timers
  std::atomic<int> joined{0};
  std::atomic<int> unexpected{0};
  std::atomic<bool> measuring{false};
};

// One game and its bots. mu guards bots and sends; game_id is atomic because it is read without
// mu, and it stays 0 until the game's number is known.
struct Group {
  int index = 0;
  std::string name;
  int size = 0;
  std::atomic<std::int32_t> game_id{0};
  SteadyClock::time_point ends{};
  std::mutex mu;
  std::vector<std::shared_ptr<bot::Bot>> bots;
  std::deque<std::pair<clock::TimePoint, std::int32_t>> sends;  // garbage not yet arrived
};

// Holds its group weakly: the group holds the bots, and each bot its listener.
class Listener : public bot::BotListener {
 public:
  Listener(Totals& t, const std::shared_ptr<Group>& g) : t_(t), g_(g), first_(g->index == 0) {}
  void OnJoined() override { ++t_.joined; }
  void OnBroadcast(std::optional<clock::Duration> interval) override {
    if (!interval || !t_.measuring) return;
    const auto late =
        std::chrono::duration_cast<std::chrono::microseconds>(*interval - game::kDistributeInterval)
            .count();
    // A broadcast that came early counts as 0, not as a negative: 3 ms over the period adds 3000,
    // 2 ms under it adds 0.
    const auto v = std::max<std::int64_t>(late, 0);
    t_.lateness.Add(v);
    if (first_) t_.stuck_lateness.Add(v);
  }
  void OnGarbageSent(std::int32_t lines, clock::TimePoint at) override {
    auto g = g_.lock();
    if (!g) return;
    std::lock_guard lock(g->mu);
    // Kept even while nothing is measured: arrivals are matched in order, so a send left out here
    // would shift the matches after it.
    g->sends.emplace_back(at, lines);
  }
  void OnGarbageReceived(std::int32_t lines, clock::TimePoint at) override {
    auto g = g_.lock();
    if (!g) return;
    std::lock_guard lock(g->mu);
    // The server adds up what was routed to a player over its garbage period: match the
    // rows to the oldest sends of the game.
    while (lines > 0 && !g->sends.empty()) {
      // With sends of 2 and 3 lines waiting, an arrival of 4 uses up the first and 2 lines of the
      // second. That gives two samples, and 1 line stays in front with its old send time. Rows
      // beyond the queued sends are ignored.
      auto& [sent, left] = g->sends.front();
      if (t_.measuring) {
        t_.garbage.Add(std::chrono::duration_cast<std::chrono::microseconds>(at - sent).count());
      }
      const std::int32_t take = std::min(left, lines);
      left -= take;
      lines -= take;
      if (left == 0) g->sends.pop_front();
    }
  }
  void OnClosed(bool expected) override {
    if (!expected) ++t_.unexpected;
  }

 private:
  Totals& t_;
  std::weak_ptr<Group> g_;
  const bool first_;
};

std::string FreeTcpAddress() { return fmt::format("127.0.0.1:{}", FreeLoopbackPort()); }

// Good for one run: group numbers, totals and departed counts are never set back, so RunAgainst
// makes a new Runner for each call. The Options are held by reference and must outlive it.
class Runner {
 public:
  Runner(const Options& o, bool relay, std::string self, std::vector<std::string> extra)
      : o_(o), relay_(relay), self_(std::move(self)), extra_(std::move(extra)) {}

  Result Run() {
    Result r;
    r.target = relay_ ? "relay" : extra_.empty() ? "server" : "server+";
    // Below /tmp when $TMPDIR is too long for the socket's path.
    auto dir = SocketTempRoot() /
               fmt::format("quadrel-load-{}-{}", ::getpid(), relay_ ? "relay" : "server");
    std::filesystem::create_directories(dir);
    address_ = o_.tcp ? FreeTcpAddress() : (dir / "load.sock").string();

    std::vector<std::string> argv;
    if (relay_) {
      argv = {self_, "--serve-relay", address_, "--per-game", std::to_string(o_.per_game)};
    } else {
      argv = {o_.server, o_.tcp ? "--listen-tcp" : "--listen-socket", address_};
      argv.insert(argv.end(), extra_.begin(), extra_.end());
    }
    // "Game 7: Player b0x0 created new game load-0" gives id 7 and name load-0. The pattern must
    // follow the wording of the server's log: without a match the game's other bots are never
    // started.
    static const std::regex created(R"(Game (\d+): Player \S+ created new game (load-\d+))");
    std::FILE* log = nullptr;
    if (!o_.server_log.empty() && !relay_) log = std::fopen(o_.server_log.c_str(), "a");
    // The callback runs on the target's reader thread, so what it shares with the run is touched
    // under mu_; GameCreated takes that lock itself.
    target_ = std::make_unique<Target>(
        argv,
        [this, log](const std::string& line) {
          if (log) {
            std::fprintf(log, "%s\n", line.c_str());
            std::fflush(log);
          }
          std::smatch m;
          if (std::regex_search(line, m, created)) {
            GameCreated(m[2].str(), std::stoi(m[1].str()));
          } else if (line.starts_with("lsan-probe: ")) {
            std::lock_guard lock(mu_);
            // Cuts off the 12 characters of the prefix, so that the rest can be compared with the
            // expected answer at the end of the run.
            leak_check_ = line.substr(12);
            leak_check_cv_.notify_all();
          } else if (line.find("Sanitizer") != std::string::npos ||
                     line.find("SUMMARY") != std::string::npos) {
            std::lock_guard lock(mu_);
            // Text collected here makes r.ok false, whatever else the run measured.
            sanitizer_ += line + "\n";
          }
        },
        LeakProbePreload());
    if (target_->Pid() <= 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
      return r;
    }
    // For whoever attaches a profiler or debugger to the target.
    std::printf("%s: pid %d\n", r.target.c_str(), int(target_->Pid()));
    std::fflush(stdout);

    IoPool pool(o_.threads, o_.shared_io, o_.nice);
    // Must be set before the first StartGroup: GameCreated uses it from the reader thread as soon
    // as the server logs a game.
    pool_ = &pool;
    StartLagMonitor(pool);

    // Ramp up.
    const int first = o_.first_game > 0 ? o_.first_game : o_.per_game;
    std::vector<int> sizes;
    // 25 players at 10 per game give groups of 10, 10 and 5; with first_game at 4 they are 4, 10,
    // 10 and 1.
    for (int left = o_.players; left > 0;) {
      const int size = std::min(left, sizes.empty() ? first : o_.per_game);
      sizes.push_back(size);
      left -= size;
    }
    const auto ramp_step = std::chrono::duration<double>(o_.ramp / double(sizes.size()));
    auto next = SteadyClock::now();
    for (int size : sizes) {
      StartGroup(size);
      // Counted from the previous due time, not from now, so that the time spent in StartGroup
      // does not stretch the ramp.
      next += std::chrono::duration_cast<SteadyClock::duration>(ramp_step);
      std::this_thread::sleep_until(next);
    }
    const auto join_deadline = SteadyClock::now() + 60s;
    // After 60 s the run goes on with the bots it has; the shortfall shows in r.joined and makes
    // r.ok false.
    while (totals_.joined < o_.players && SteadyClock::now() < join_deadline) {
      std::this_thread::sleep_for(100ms);
    }
    // Read before the measuring loop, because bots of replacement games add to the same counter
    // during churn.
    r.joined = totals_.joined;
    if (o_.spectators > 0 && !relay_) StartSpectators(r);
    std::thread stuck_thread;
    std::atomic<bool> stop_stuck{false};
    if ((o_.stuck > 0 || o_.stuck_spectators > 0) && !relay_) {
      // The thread writes into r and reads stop_stuck, both locals of Run, so it has to be joined
      // before Run returns.
      stuck_thread = std::thread([this, &stop_stuck, &r] { RunStuck(stop_stuck, r); });
    }

    // Measure.
    totals_.lateness.Clear();
    totals_.garbage.Clear();
    totals_.loop_lag.Clear();
    const auto start_time = SteadyClock::now();
    const ProcSample start = SampleProcess(target_->Pid());
    const ProcSample tool_start = SampleProcess(::getpid());
    const auto traffic_start = Traffic();
    totals_.measuring = true;
    std::int64_t peak = start.rss_bytes;
    const auto end_time = start_time + std::chrono::duration_cast<SteadyClock::duration>(
                                           std::chrono::duration<double>(o_.duration));
    std::mt19937_64 rng(12345);
    while (SteadyClock::now() < end_time) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // The peak is the highest of readings about 250 ms apart, so a shorter spike can go unseen.
      peak = std::max(peak, SampleProcess(target_->Pid()).rss_bytes);
      if (o_.churn) Churn(rng);
      // o_.chat works as the mean number of seconds between one bot's lines: 10 gives a chance of
      // 0.025 per 250 ms tick, or about one line in 10 s.
      if (o_.chat > 0 && !relay_) Chat(rng, 0.25 / o_.chat);
    }
    const ProcSample end = SampleProcess(target_->Pid());
    const ProcSample tool_end = SampleProcess(::getpid());
    const auto traffic_end = Traffic();
    totals_.measuring = false;
    // Elapsed time rather than o_.duration: the last tick can run past the end, and the rates
    // below must divide by the time that really passed.
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start_time).count();

    r.lateness = totals_.lateness.Summarise();
    r.stuck_lateness = totals_.stuck_lateness.Summarise();
    r.garbage = totals_.garbage.Summarise();
    r.lag = totals_.loop_lag.Summarise();
    // Read before the teardown, so that connections closed by the teardown are not counted as
    // drops.
    r.unexpected = totals_.unexpected;
    r.players = o_.players;
    r.games = int(sizes.size());
    r.seconds = seconds;
    const double cpu = end.cpu_seconds - start.cpu_seconds;
    r.cpu_cores = cpu / seconds;
    r.tool_cores = (tool_end.cpu_seconds - tool_start.cpu_seconds) / seconds;
    // 2 CPU seconds over 10 s with 100 players come to 0.2 cores and 2000 us per player-second.
    r.cpu_us_per_player_second = cpu / (double(o_.players) * seconds) * 1e6;
    r.rss_start_mb = double(start.rss_bytes) / 1048576.0;
    r.rss_end_mb = double(end.rss_bytes) / 1048576.0;
    r.rss_peak_mb = double(peak) / 1048576.0;
    r.rss_peak_kb_per_player = double(peak) / 1024.0 / double(o_.players);
    // What the bots wrote is what the target read, and the other way round.
    r.in_mb_s = double(traffic_end.second - traffic_start.second) / seconds / 1e6;
    r.out_mb_s = double(traffic_end.first - traffic_start.first) / seconds / 1e6;
    {
      std::lock_guard lock(mu_);
      // Starts from the bots of ended games and adds those still playing. Unlike the traffic, no
      // starting value is taken off, so the ramp is included.
      r.pieces = departed_pieces_;
      r.garbage_rows = departed_garbage_;
      for (const auto& g : groups_) {
        std::lock_guard gl(g->mu);
        for (const auto& b : g->bots) {
          const auto c = b->Counters();
          r.pieces += c.pieces;
          r.garbage_rows += c.garbage_received;
        }
      }
      r.churned = churned_;
      r.chat_lines = chat_lines_;
    }

    // The order matters: stuck peers, spectators and bots leave while the target is still up,
    // because the settle probe and the leak check below need a live server that the load has left.
    stop_stuck = true;
    if (stuck_thread.joinable()) stuck_thread.join();
    StopSpectators();
    StopAll();
    if (o_.settle > 0 && !relay_) {
      const auto after_stop = SampleProcess(target_->Pid()).rss_bytes;
      std::this_thread::sleep_for(std::chrono::duration<double>(o_.settle));
      const auto settled = SampleProcess(target_->Pid()).rss_bytes;
      r.settled = fmt::format("resident {:.1f} MB when the bots left, {:.1f} MB {:.0f} s later; {}",
                              double(after_stop) / 1048576.0, double(settled) / 1048576.0,
                              o_.settle, Probe());
    }
    if (o_.leak_check && !relay_) r.leak_check = LeakCheck();
    pool.Stop();
    r.tool_nice = pool.NiceSet() ? o_.nice : 0;
    r.tool_threads = pool.Threads();
    r.tool_shared_io = o_.shared_io;
    if (!pool.NiceSet())
      std::fprintf(stderr, "could not set the io threads' nice value %d\n", o_.nice);
    // Stop joins the reader thread, so after it no callback can touch log or sanitizer_. Only then
    // may the log be closed and the sanitizer text, with lines written at exit, be taken.
    const int status = target_->Stop();
    r.exit_status = status;
    {
      std::lock_guard lock(mu_);
      r.sanitizer = sanitizer_;
      groups_.clear();
      waiting_.clear();  // groups whose game was never created: their bots go with the pool
    }
    if (log) std::fclose(log);
    std::filesystem::remove_all(dir);
    // The relay's exit status is not judged. The leak check must answer with exactly this text; a
    // timeout gives a different one and so fails the run.
    r.ok = r.joined == o_.players && r.unexpected == 0 && r.pieces > 0 && (status == 0 || relay_) &&
           r.sanitizer.empty() &&
           (!o_.leak_check || relay_ || r.leak_check == "leak check done: no leaks");
    return r;
  }

 private:
  // Bytes the bots have read and written, over every bot still known.
  std::pair<std::uint64_t, std::uint64_t> Traffic() {
    std::lock_guard lock(mu_);
    // Begins with the bytes of ended games: without them the sum could fall between two calls, and
    // the unsigned difference would wrap.
    std::uint64_t in = departed_in_, out = departed_out_;
    for (const auto& g : groups_) {
      std::lock_guard gl(g->mu);
      for (const auto& b : g->bots) {
        in += b->Conn()->BytesRead();
        out += b->Conn()->BytesWritten();
      }
    }
    return {in, out};
  }

  // A timer per thread: a shared context's threads take turns, a context of its own is
  // watched by its own timer.
  void StartLagMonitor(IoPool& pool) {
    for (int t = 0; t < pool.Threads(); ++t) {
      auto timer = std::make_shared<boost::asio::steady_timer>(pool.ContextOfThread(t));
      LagTick(timer, SteadyClock::now() + 50ms);
    }
  }
  void LagTick(std::shared_ptr<boost::asio::steady_timer> timer, SteadyClock::time_point due) {
    timer->expires_at(due);
    timer->async_wait([this, timer, due](boost::system::error_code ec) {
      if (ec) return;
      const auto now = SteadyClock::now();
      if (totals_.measuring) {
        totals_.loop_lag.Add(
            std::chrono::duration_cast<std::chrono::microseconds>(now - due).count());
      }
      // A timer due at 100 ms that fires at 130 logs 30 ms and is next due at 150. If it fires at
      // 170 it logs 70 ms and is due again at once, so a long stall leaves no pile of missed ticks
      // to work off.
      LagTick(timer, std::max(due + 50ms, now));
    });
  }

  std::shared_ptr<Group> NewGroup(int size) {
    auto g = std::make_shared<Group>();
    std::lock_guard lock(mu_);
    g->index = next_group_++;
    g->name = fmt::format("load-{}", g->index);
    g->size = size;
    // With o_.life at 60 a game lasts between 30 and 90 s, so games started together do not all
    // end together. The generator has a fixed seed, which repeats the same draws in each run.
    std::uniform_real_distribution<double> life(o_.life / 2, o_.life * 1.5);
    g->ends = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                       std::chrono::duration<double>(life(life_rng_)));
    // Group 0 goes in first and churn never erases it, so groups_.front() stays the first game
    // while the run measures. FirstGameId relies on this.
    groups_.push_back(g);
    return g;
  }

  void StartGroup(int size) {
    auto g = NewGroup(size);
    if (relay_) {
      // Relay games need no creation step: their ids are made here, counting from 1, and the whole
      // group connects at once.
      g->game_id = g->index + 1;
      // The relay reads the group's size from the listing's player limit.
      game::ListedGame sized;
      sized.MaxPlayers = size;
      for (int i = 0; i < size; ++i) StartBot(g, i, g->game_id, sized);
      return;
    }
    // The first bot creates the game; the others join it once the server has logged its
    // identifier.
    {
      std::lock_guard lock(mu_);
      // The entry must exist before the bot starts, since the log line can reach GameCreated on
      // the reader thread before StartBot returns.
      waiting_[g->name] = g;
    }
    game::ListedGame listing;
    listing.Name = g->name;
    // The first game gets extra seats for the stuck players: 10 bots and 3 stuck peers make 13.
    // Stuck spectators take no seat here.
    listing.MaxPlayers = size + o_.stuck * (g->index == 0 ? 1 : 0);
    StartBot(g, 0, 0, listing);
  }

  void GameCreated(const std::string& name, std::int32_t id) {
    std::shared_ptr<Group> g;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(name);
      if (it == waiting_.end()) return;
      g = it->second;
      // Each name is answered once: a repeated log line finds no entry and starts no second set of
      // bots.
      waiting_.erase(it);
    }
    g->game_id = id;
    // Bot 0 is in already as the creator, so the rest count from 1. mu_ has been released by now.
    for (int i = 1; i < g->size; ++i) StartBot(g, i, id, std::nullopt);
  }

  void StartBot(const std::shared_ptr<Group>& g, int i, std::int32_t game_id,
                std::optional<game::ListedGame> listing) {
    bot::BotSettings s;
    s.name = fmt::format("b{}x{}", g->index, i);
    s.game_id = game_id;
    s.listing = std::move(listing);
    s.pieces_per_minute = o_.pace;
    auto listener = std::make_shared<Listener>(totals_, g);
    // A game's bots share a context; games are spread over the contexts in turn.
    auto& clock = pool_->Clock(g->index);
    // The callback holds g, so the group outlives a pending connect even when groups_ has dropped
    // it. A failed connect is not retried; it counts as unexpected.
    game::AsyncConnect(pool_->Context(g->index), clock, address_,
                       [g, s, listener, clock, this](game::ConnectResult c) {
                         if (!c) {
                           ++totals_.unexpected;
                           return;
                         }
                         auto b = bot::Bot::Start(*c, clock, s, listener);
                         std::lock_guard lock(g->mu);
                         g->bots.push_back(std::move(b));
                       });
  }

  void Churn(std::mt19937_64&) {
    std::vector<std::shared_ptr<Group>> ending;
    {
      std::lock_guard lock(mu_);
      const auto now = SteadyClock::now();
      for (auto it = groups_.begin(); it != groups_.end();) {
        // Game 0 is exempt, because the spectators and the stuck peers are attached to it by its
        // id.
        if ((*it)->ends <= now && (*it)->index != 0) {
          ending.push_back(*it);
          it = groups_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Works on the copied list without mu_: StartGroup takes that mutex itself, and it is not
    // recursive, so holding it here would deadlock.
    for (const auto& g : ending) {
      std::uint64_t in = 0, out = 0;
      std::int64_t pieces = 0, garbage = 0;
      {
        std::lock_guard gl(g->mu);
        for (const auto& b : g->bots) {
          b->Leave();
          const auto c = b->Counters();
          in += b->Conn()->BytesRead();
          out += b->Conn()->BytesWritten();
          pieces += c.pieces;
          garbage += c.garbage_received;
        }
      }
      {
        std::lock_guard lock(mu_);
        // Traffic is called from this same thread, so it never sees the group already gone and its
        // bytes not yet added.
        departed_in_ += in;
        departed_out_ += out;
        departed_pieces_ += pieces;
        departed_garbage_ += garbage;
      }
      ++churned_;
      // A new game of the same size keeps the intended number of players steady.
      StartGroup(g->size);
    }
  }

  // Each joined bot says something with the given chance.
  void Chat(std::mt19937_64& rng, double chance) {
    // The distribution needs a probability of at most 1: o_.chat at 0.1 would give 2.5, so it is
    // held to one line per tick.
    std::bernoulli_distribution says(std::min(chance, 1.0));
    std::lock_guard lock(mu_);
    for (const auto& g : groups_) {
      std::lock_guard gl(g->mu);
      for (const auto& b : g->bots) {
        if (!says(rng) || !b->Counters().joined) continue;
        b->Conn()->Write(game::GameCommandMessage{
            .Message = fmt::format("{} says hello #{}", g->name, chat_lines_)});
        ++chat_lines_;
      }
    }
  }

  void StopAll() {
    std::vector<std::shared_ptr<Group>> all;
    {
      std::lock_guard lock(mu_);
      all = groups_;
    }
    // Every bot is told to leave before the first wait, so the connections close side by side.
    for (const auto& g : all) {
      std::lock_guard gl(g->mu);
      for (const auto& b : g->bots) b->Leave();
    }
    // Give the Disconnects a moment to go out before the target is stopped.
    const auto deadline = SteadyClock::now() + 10s;
    for (const auto& g : all) {
      std::lock_guard gl(g->mu);
      for (const auto& b : g->bots) {
        while (!b->Counters().closed && !b->Conn()->Terminated() && SteadyClock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
      }
    }
  }

  // 0 means that there is no group or that the first game's id has not been logged yet; the
  // callers then do nothing.
  std::int32_t FirstGameId() {
    std::lock_guard lock(mu_);
    return groups_.empty() ? 0 : groups_.front()->game_id.load();
  }

  // Spectators of the first game that read everything, as a client does; counted once the
  // server has taken them. Their closing before the end counts as an unexpected drop.
  void StartSpectators(Result& r) {
    const std::int32_t game_id = FirstGameId();
    if (game_id == 0) return;
    for (int i = 0; i < o_.spectators; ++i) {
      // Beside the first game's bots only when the tool has one context: a spectator's
      // reading would delay the bots' own and show as the server's lateness.
      const int n = pool_->Contexts();
      // With 4 contexts the slots run 1, 2, 3, 1 and so on, which leaves context 0 to the first
      // game's bots.
      const int slot = n > 1 ? 1 + i % (n - 1) : 0;
      auto& clock = pool_->Clock(slot);
      game::AsyncConnect(pool_->Context(slot), clock, address_,
                         [this, i, clock, game_id](game::ConnectResult c) {
                           if (!c) {
                             ++totals_.unexpected;
                             return;
                           }
                           Watch(*c, fmt::format("w{}", i), game_id, clock);
                         });
    }
    const auto deadline = SteadyClock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // A spectator that fails never enters the list, so a single failure makes this wait last
        // its full 60 s.
        if (int(spectators_.size()) >= o_.spectators || SteadyClock::now() > deadline) {
          r.spectators = int(spectators_.size());
          return;
        }
      }
      std::this_thread::sleep_for(50ms);  // polling the count, as the join wait above does
    }
  }

  void Watch(const std::shared_ptr<game::Conn>& conn, const std::string& name, std::int32_t game_id,
             const std::shared_ptr<clock::Clock>& clock) {
    game::JoinHooks hooks;
    hooks.ended = [this] {
      if (!spectators_stopping_) ++totals_.unexpected;
    };
    game::WatchGameAsync(
        conn, name, game_id, nullptr, nullptr, clock,
        [this, conn](game::JoinResult joined) { Watching(conn, std::move(joined)); },
        std::move(hooks));
  }

  void Watching(const std::shared_ptr<game::Conn>& conn, game::JoinResult joined) {
    bool watching = false;
    // Both the result and the pointer in it are checked. The flag is read under the game's own
    // lock, which is released before mu_ is taken.
    if (joined && *joined) {
      std::lock_guard game_lock(**joined);
      watching = (*joined)->Watching;
    }
    if (!watching) {
      ++totals_.unexpected;
      return;
    }
    std::lock_guard lock(mu_);
    // The list keeps the connection and its game alive until StopSpectators.
    spectators_.push_back({conn, *joined});
  }

  void StopSpectators() {
    // Raised before any connection is closed, so that the ended hooks do not count these closings
    // as drops.
    spectators_stopping_ = true;
    std::vector<std::pair<std::shared_ptr<game::Conn>, std::shared_ptr<game::Game>>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(spectators_);
    }
    for (auto& [conn, g] : all) {
      g->StopTimers();
      conn->Write(game::GameCommandDisconnect{});
      conn->Close();
    }
  }

  // Peers that join (or watch) the first game and never read again; reports when each was
  // dropped.
  void RunStuck(std::atomic<bool>& stop, Result& r) {
    const std::int32_t game_id = FirstGameId();
    if (game_id == 0) return;
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < o_.stuck + o_.stuck_spectators; ++i) {
      const bool watch = i >= o_.stuck;
      auto c = std::make_unique<RawClient>(address_);
      // Peers numbered below o_.stuck join as players; the later ones add "w":true to watch. The
      // doubled braces are fmt's escapes for single ones.
      c->Send(fmt::format(R"({{"cmd":7,"Data":{{"n":"stuck{}","g":{},"l":{{"ID":0}}{}}}}})", i,
                          game_id, watch ? R"(,"w":true)" : ""));
      peers.push_back(std::move(c));
    }
    r.stuck_spectators = o_.stuck_spectators;
    const auto joined = SteadyClock::now();
    // -1 stands for still connected. Otherwise it is the time until a ping could not be sent,
    // checked about once a second, so it can be later than the drop itself.
    std::vector<double> dropped(peers.size(), -1);
    while (!stop) {
      std::this_thread::sleep_for(1s);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (dropped[i] >= 0) continue;
        // Pings keep the read deadline alive: only the not reading is wrong with this peer.
        if (!peers[i]->Send(R"({"cmd":2,"Data":{"m":"a1"}})")) {
          dropped[i] = std::chrono::duration<double>(SteadyClock::now() - joined).count();
        }
      }
    }
    // Alike results are counted, not listed: a hundred spectators make a hundred entries.
    std::map<std::string, int> outcomes;
    for (std::size_t i = 0; i < dropped.size(); ++i) {
      const double d = dropped[i];
      // The text reads like "2 x player dropped after 30 s; 1 x spectator still connected; ".
      // Times are rounded to whole seconds, which lets near-equal drops fall under one key.
      ++outcomes[fmt::format("{} {}", int(i) >= o_.stuck ? "spectator" : "player",
                             d < 0 ? "still connected" : fmt::format("dropped after {:.0f} s", d))];
    }
    std::string text;
    for (const auto& [what, n] : outcomes) text += fmt::format("{} x {}; ", n, what);
    std::lock_guard lock(mu_);
    r.stuck = text;
  }

  std::string LeakProbePreload() const {
#ifdef QUADREL_LEAK_PROBE_PRELOAD
    if (o_.leak_check && !relay_) return QUADREL_LEAK_PROBE_PRELOAD;
#endif
    // An empty string makes Target pass on the environment unchanged.
    return {};
  }

  // Asks the server (with the probe preloaded) for a leak check; a report comes with the
  // sanitizer lines.
  std::string LeakCheck() {
    std::unique_lock lock(mu_);
    // mu_ is held from here until the wait releases it. The reader thread stores the answer under
    // the same mutex, so the answer cannot be wiped by this clear or slip past the wait.
    leak_check_.clear();
    ::kill(target_->Pid(), SIGUSR2);
    if (!leak_check_cv_.wait_for(lock, 120s, [this] { return !leak_check_.empty(); })) {
      return "no answer to the leak check";
    }
    return leak_check_;
  }

  // Joins the first eternal game with a raw client and asks for the server's totals.
  std::string Probe() {
    RawClient c(address_);
    if (!c.Ok()) return "probe could not connect";
    c.Send(R"({"cmd":7,"Data":{"n":"probe","g":1,"l":{"ID":0}}})");
    const auto deadline = SteadyClock::now() + 10s;
    // A command is stamped with the player it was read for: ask only once joined.
    bool asked = false;
    // ReadLine is given 1 s at a time, so the deadline is still checked when the server sends
    // nothing.
    while (SteadyClock::now() < deadline) {
      auto line = c.ReadLine(1000ms);
      if (!line) continue;
      if (!asked && line->starts_with(R"({"cmd":7,)")) {
        c.Send(R"({"cmd":15,"Data":{}})");
        asked = true;
      }
      if (line->starts_with(R"({"cmd":15,)")) return "server totals " + *line;
    }
    return "no totals from the server";
  }

  const Options& o_;
  const bool relay_;
  const std::string self_;
  std::string address_;
  std::unique_ptr<Target> target_;
  // Points at a local of Run, so it must not be used after Run returns.
  IoPool* pool_ = nullptr;  // for the run
  Totals totals_;
  // Guards the group lists, next_group_, life_rng_, the departed sums and the texts taken from the
  // log.
  std::mutex mu_;
  std::vector<std::shared_ptr<Group>> groups_;
  std::map<std::string, std::shared_ptr<Group>> waiting_;
  int next_group_ = 0;
  // Changed only by the run's thread, in Churn.
  int churned_ = 0;
  std::int64_t chat_lines_ = 0;
  // Bots of games that churn has ended.
  std::uint64_t departed_in_ = 0, departed_out_ = 0;
  std::int64_t departed_pieces_ = 0, departed_garbage_ = 0;
  std::mt19937_64 life_rng_{42};
  std::string sanitizer_;
  // Spectators that watch the first game, with their games; guarded by mu_.
  std::vector<std::pair<std::shared_ptr<game::Conn>, std::shared_ptr<game::Game>>> spectators_;
  std::atomic<bool> spectators_stopping_{false};
  std::string leak_check_;
  std::condition_variable leak_check_cv_;
  const std::vector<std::string> extra_;
};

}  // namespace

Result RunAgainst(const Options& o, bool relay, std::string self, std::vector<std::string> extra) {
  return Runner(o, relay, std::move(self), std::move(extra)).Run();
}

}  // namespace quadrel::load
