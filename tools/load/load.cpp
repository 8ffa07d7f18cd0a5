#include "tools/load/load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "pkg/bot/bot.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/net/conn.h"
#include "pkg/game/game.h"
#include "tools/load/io_pool.h"
#include "tools/load/raw_client.h"
#include "tools/load/relay.h"
#include "tools/load/stats.h"

extern char** environ;

namespace quadrel::load {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string server = QUADREL_SERVER_PATH;
  int players = 1000;
  int per_game = 4;
  int first_game = 0;  // size of the first game (0: per_game); the stuck peer joins it
  double duration = 60;
  double ramp = 10;
  int threads = 0;  // 0: DefaultThreads
  bool shared_io = false;  // the io threads run one io_context together
  int nice = 0;            // of the tool's io threads
  int pace = 60;
  bool tcp = false;
  int stuck = 0;  // peers in the first game that join and never read
  bool churn = false;
  double life = 30;    // churn: mean lifetime of a game, seconds
  double settle = 0;   // after the run: seconds to wait with every bot gone, then probe
  double chat = 0;     // mean seconds between two chat lines of one bot (0: no chat)
  std::string server_log;  // append the target's standard error to this file
  bool floor = false;  // also run the relay floor and report the ratio
  bool relay_only = false;
  bool smoke = false;
  bool leak_check = false;  // ASan build: a leak check of the live server at the end
  std::string serve_relay;  // internal: be the relay on this address
};

std::string Usage(std::string_view program) {
  return fmt::format(
      "usage: {} [options]\n"
      "  --players N       bots in all (1000)\n"
      "  --per-game N      bots per game (4)\n"
      "  --first-game N    bots in the first game (as --per-game)\n"
      "  --duration S      seconds measured once every bot has joined (60)\n"
      "  --ramp S          seconds over which the bots join (10)\n"
      "  --threads N       io threads of the tool, each with its own io_context (2 + one per\n"
      "                    1,000 bots, at most the cores)\n"
      "  --shared-io       the io threads share one io_context\n"
      "  --nice N          nice value of the tool's io threads (targets keep theirs; below 0\n"
      "                    needs the privilege): a busy machine then delays the bots less\n"
      "  --pace N          pieces per minute of each bot (60)\n"
      "  --tcp             loopback TCP instead of a Unix socket\n"
      "  --stuck N         peers in the first game that join and then never read\n"
      "  --churn           games end and new ones start all the time\n"
      "  --life S          churn: mean life of a game in seconds (30)\n"
      "  --settle S        after the run, wait S seconds without bots, then probe the server\n"
      "  --chat S          each bot sends a chat line every S seconds on average\n"
      "  --server-log FILE append the server's standard error to FILE\n"
      "  --floor           also run the bare relay and report the CPU ratio\n"
      "  --relay-only      run against the relay only\n"
      "  --server PATH     the server program ({})\n"
      "  --smoke           exit 1 unless every bot joined, played and stayed connected\n"
      "  --leak-check      (ASan build) after the run and its settle, a leak check of the live\n"
      "                    server (which skips the one at exit)\n",
      program, QUADREL_SERVER_PATH);
}

// A thread keeps a fair share of a core on a busy machine only while it needs little of
// one: about a quarter of a core per 1,000 bots, so one thread each and two to spare.
int DefaultThreads(int players) {
  const int cores = int(std::max(std::thread::hardware_concurrency(), 2u));
  return std::clamp(2 + players / 1000, 2, cores);
}

bool ParseOptions(std::span<const std::string_view> args, Options& o, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto number = [&](auto& out) {
      auto v = value();
      if (!v) return false;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
      return ec == std::errc() && p == v->data() + v->size() && out >= 0;
    };
    bool ok = true;
    if (a == "--players") ok = number(o.players) && o.players > 0;
    else if (a == "--per-game") ok = number(o.per_game) && o.per_game > 0;
    else if (a == "--first-game") ok = number(o.first_game);
    else if (a == "--duration") ok = number(o.duration);
    else if (a == "--ramp") ok = number(o.ramp);
    else if (a == "--threads") ok = number(o.threads) && o.threads > 0;
    else if (a == "--nice") {
      auto v = value();
      ok = v && std::from_chars(v->data(), v->data() + v->size(), o.nice).ec == std::errc() &&
           o.nice >= -20 && o.nice <= 19;
    } else if (a == "--pace") ok = number(o.pace) && o.pace > 0;
    else if (a == "--stuck") ok = number(o.stuck);
    else if (a == "--life") ok = number(o.life) && o.life > 0;
    else if (a == "--settle") ok = number(o.settle);
    else if (a == "--chat") ok = number(o.chat);
    else if (a == "--tcp") o.tcp = true;
    else if (a == "--shared-io") o.shared_io = true;
    else if (a == "--churn") o.churn = true;
    else if (a == "--floor") o.floor = true;
    else if (a == "--relay-only") o.relay_only = true;
    else if (a == "--smoke") o.smoke = true;
    else if (a == "--leak-check") {
#ifdef QUADREL_LEAK_PROBE_PRELOAD
      o.leak_check = true;
#else
      error = "--leak-check needs the ASan build of the tool";
      return false;
#endif
    }
    else if (a == "--server") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.server = std::string(*v);
    } else if (a == "--server-log") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.server_log = std::string(*v);
    } else if (a == "--serve-relay") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.serve_relay = std::string(*v);
    } else {
      error = fmt::format("unknown option {}", a);
      return false;
    }
    if (!ok) {
      error = fmt::format("bad value for {}", a);
      return false;
    }
  }
  if (o.threads == 0) o.threads = DefaultThreads(o.players);
  return true;
}

// --- The target process.

class Target {
 public:
  // Starts the program; its standard error is read line by line into on_line.
  // preload, when not empty, becomes its LD_PRELOAD.
  Target(std::vector<std::string> argv, std::function<void(const std::string&)> on_line,
         const std::string& preload = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (preload.empty() || !std::string_view(*e).starts_with("LD_PRELOAD=")) env_text.push_back(*e);
    }
    if (!preload.empty()) env_text.push_back("LD_PRELOAD=" + preload);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([fd = fds[0], on_line = std::move(on_line)] {
      std::string buf;
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, std::size_t(n));
        std::size_t begin = 0;
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', begin)) {
          on_line(buf.substr(begin, nl - begin));
          begin = nl + 1;
        }
        buf.erase(0, begin);
      }
      ::close(fd);
    });
  }
  ~Target() { Stop(); }
  pid_t Pid() const { return pid_; }
  // SIGTERM, then SIGKILL if it has not ended within 20 s. Gives the exit status.
  int Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = SteadyClock::now() + 20s;
      for (;;) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (SteadyClock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
};

// --- One run against one target.

struct Group;

struct Totals {
  Samples lateness;        // broadcast interval minus the period
  Samples stuck_lateness;  // the same, only the first game's bots
  Samples garbage;         // send to arrival
  Samples loop_lag;        // the tool's own timers
  std::atomic<int> joined{0};
  std::atomic<int> unexpected{0};
  std::atomic<bool> measuring{false};
};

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
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(
                          *interval - game::kDistributeInterval)
                          .count();
    const auto v = std::max<std::int64_t>(late, 0);
    t_.lateness.Add(v);
    if (first_) t_.stuck_lateness.Add(v);
  }
  void OnGarbageSent(std::int32_t lines, clock::TimePoint at) override {
    auto g = g_.lock();
    if (!g) return;
    std::lock_guard lock(g->mu);
    g->sends.emplace_back(at, lines);
  }
  void OnGarbageReceived(std::int32_t lines, clock::TimePoint at) override {
    auto g = g_.lock();
    if (!g) return;
    std::lock_guard lock(g->mu);
    // The server adds up what was routed to a player over its garbage period: match the
    // rows to the oldest sends of the game.
    while (lines > 0 && !g->sends.empty()) {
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

struct Result {
  std::string target;
  int players = 0, games = 0, joined = 0, unexpected = 0;
  Samples::Summary lateness, stuck_lateness, garbage, lag;
  double seconds = 0, cpu_cores = 0, cpu_us_per_player_second = 0;
  double rss_peak_kb_per_player = 0, rss_start_mb = 0, rss_end_mb = 0, rss_peak_mb = 0;
  double in_mb_s = 0, out_mb_s = 0;
  double tool_cores = 0;  // the tool's own CPU while measuring
  int tool_nice = 0;      // of its io threads
  int tool_threads = 0;
  bool tool_shared_io = false;
  std::int64_t pieces = 0, garbage_rows = 0;
  int churned = 0;  // games ended and replaced
  std::int64_t chat_lines = 0;  // chat lines the bots sent while measuring
  int exit_status = 0;  // of the target
  std::string stuck;    // what happened to the peers that stop reading
  std::string settled;  // churn: the server's totals after the bots have gone
  std::string leak_check;  // what the live server's leak check said
  std::string sanitizer;
  bool ok = false;
};

std::string FreeTcpAddress() {
  // Bind port 0 to learn a free port; the target binds it again right after.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  ::close(fd);
  return fmt::format("127.0.0.1:{}", port);
}

class Runner {
 public:
  Runner(const Options& o, bool relay, std::string self)
      : o_(o), relay_(relay), self_(std::move(self)) {}

  Result Run() {
    Result r;
    r.target = relay_ ? "relay" : "server";
    auto dir = std::filesystem::temp_directory_path() /
               fmt::format("quadrel-load-{}-{}", ::getpid(), relay_ ? "relay" : "server");
    std::filesystem::create_directories(dir);
    address_ = o_.tcp ? FreeTcpAddress() : (dir / "load.sock").string();

    std::vector<std::string> argv;
    if (relay_) {
      argv = {self_, "--serve-relay", address_, "--per-game", std::to_string(o_.per_game)};
    } else {
      argv = {o_.server, o_.tcp ? "--listen-tcp" : "--listen-socket", address_};
    }
    static const std::regex created(R"(Game (\d+): Player \S+ created new game (load-\d+))");
    std::FILE* log = nullptr;
    if (!o_.server_log.empty() && !relay_) log = std::fopen(o_.server_log.c_str(), "a");
    target_ = std::make_unique<Target>(argv, [this, log](const std::string& line) {
      if (log) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
      }
      std::smatch m;
      if (std::regex_search(line, m, created)) {
        GameCreated(m[2].str(), std::stoi(m[1].str()));
      } else if (line.starts_with("lsan-probe: ")) {
        std::lock_guard lock(mu_);
        leak_check_ = line.substr(12);
        leak_check_cv_.notify_all();
      } else if (line.find("Sanitizer") != std::string::npos ||
                 line.find("SUMMARY") != std::string::npos) {
        std::lock_guard lock(mu_);
        sanitizer_ += line + "\n";
      }
    }, LeakProbePreload());
    if (target_->Pid() <= 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
      return r;
    }
    // For whoever attaches a profiler or debugger to the target.
    std::printf("%s: pid %d\n", r.target.c_str(), int(target_->Pid()));
    std::fflush(stdout);

    IoPool pool(o_.threads, o_.shared_io, o_.nice);
    pool_ = &pool;
    StartLagMonitor(pool);

    // Ramp up.
    const int first = o_.first_game > 0 ? o_.first_game : o_.per_game;
    std::vector<int> sizes;
    for (int left = o_.players; left > 0;) {
      const int size = std::min(left, sizes.empty() ? first : o_.per_game);
      sizes.push_back(size);
      left -= size;
    }
    const auto ramp_step = std::chrono::duration<double>(o_.ramp / double(sizes.size()));
    auto next = SteadyClock::now();
    for (int size : sizes) {
      StartGroup(size);
      next += std::chrono::duration_cast<SteadyClock::duration>(ramp_step);
      std::this_thread::sleep_until(next);
    }
    const auto join_deadline = SteadyClock::now() + 60s;
    while (totals_.joined < o_.players && SteadyClock::now() < join_deadline) {
      std::this_thread::sleep_for(100ms);
    }
    r.joined = totals_.joined;
    std::thread stuck_thread;
    std::atomic<bool> stop_stuck{false};
    if (o_.stuck > 0 && !relay_) {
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
      peak = std::max(peak, SampleProcess(target_->Pid()).rss_bytes);
      if (o_.churn) Churn(rng);
      if (o_.chat > 0 && !relay_) Chat(rng, 0.25 / o_.chat);
    }
    const ProcSample end = SampleProcess(target_->Pid());
    const ProcSample tool_end = SampleProcess(::getpid());
    const auto traffic_end = Traffic();
    totals_.measuring = false;
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start_time).count();

    r.lateness = totals_.lateness.Summarise();
    r.stuck_lateness = totals_.stuck_lateness.Summarise();
    r.garbage = totals_.garbage.Summarise();
    r.lag = totals_.loop_lag.Summarise();
    r.unexpected = totals_.unexpected;
    r.players = o_.players;
    r.games = int(sizes.size());
    r.seconds = seconds;
    const double cpu = end.cpu_seconds - start.cpu_seconds;
    r.cpu_cores = cpu / seconds;
    r.tool_cores = (tool_end.cpu_seconds - tool_start.cpu_seconds) / seconds;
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

    stop_stuck = true;
    if (stuck_thread.joinable()) stuck_thread.join();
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
    if (!pool.NiceSet()) std::fprintf(stderr, "could not set the io threads' nice value %d\n", o_.nice);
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
    r.ok = r.joined == o_.players && r.unexpected == 0 && r.pieces > 0 &&
           (status == 0 || relay_) && r.sanitizer.empty() &&
           (!o_.leak_check || relay_ || r.leak_check == "leak check done: no leaks");
    return r;
  }

 private:
  // Bytes the bots have read and written, over every bot still known.
  std::pair<std::uint64_t, std::uint64_t> Traffic() {
    std::lock_guard lock(mu_);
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
        totals_.loop_lag.Add(std::chrono::duration_cast<std::chrono::microseconds>(now - due).count());
      }
      LagTick(timer, std::max(due + 50ms, now));
    });
  }

  std::shared_ptr<Group> NewGroup(int size) {
    auto g = std::make_shared<Group>();
    std::lock_guard lock(mu_);
    g->index = next_group_++;
    g->name = fmt::format("load-{}", g->index);
    g->size = size;
    std::uniform_real_distribution<double> life(o_.life / 2, o_.life * 1.5);
    g->ends = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                       std::chrono::duration<double>(life(life_rng_)));
    groups_.push_back(g);
    return g;
  }

  void StartGroup(int size) {
    auto g = NewGroup(size);
    if (relay_) {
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
      waiting_[g->name] = g;
    }
    game::ListedGame listing;
    listing.Name = g->name;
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
      waiting_.erase(it);
    }
    g->game_id = id;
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
        if ((*it)->ends <= now && (*it)->index != 0) {
          ending.push_back(*it);
          it = groups_.erase(it);
        } else {
          ++it;
        }
      }
    }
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
        departed_in_ += in;
        departed_out_ += out;
        departed_pieces_ += pieces;
        departed_garbage_ += garbage;
      }
      ++churned_;
      StartGroup(g->size);
    }
  }

  // Each joined bot says something with the given chance.
  void Chat(std::mt19937_64& rng, double chance) {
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

  // Peers that join the first game and never read again; reports when each was dropped.
  void RunStuck(std::atomic<bool>& stop, Result& r) {
    std::shared_ptr<Group> first;
    {
      std::lock_guard lock(mu_);
      if (!groups_.empty()) first = groups_.front();
    }
    if (!first || first->game_id == 0) return;
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < o_.stuck; ++i) {
      auto c = std::make_unique<RawClient>(address_);
      c->Send(fmt::format(R"({{"cmd":7,"Data":{{"n":"stuck{}","g":{},"l":{{"ID":0}}}}}})", i,
                          first->game_id.load()));
      peers.push_back(std::move(c));
    }
    const auto joined = SteadyClock::now();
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
    std::string text;
    for (double d : dropped) {
      text += d < 0 ? "still connected; " : fmt::format("dropped {:.0f} s after joining; ", d);
    }
    std::lock_guard lock(mu_);
    r.stuck = text;
  }

  std::string LeakProbePreload() const {
#ifdef QUADREL_LEAK_PROBE_PRELOAD
    if (o_.leak_check && !relay_) return QUADREL_LEAK_PROBE_PRELOAD;
#endif
    return {};
  }

  // Asks the server (with the probe preloaded) for a leak check; a report comes with the
  // sanitizer lines.
  std::string LeakCheck() {
    std::unique_lock lock(mu_);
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
  IoPool* pool_ = nullptr;  // for the run
  Totals totals_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Group>> groups_;
  std::map<std::string, std::shared_ptr<Group>> waiting_;
  int next_group_ = 0;
  int churned_ = 0;
  std::int64_t chat_lines_ = 0;
  // Bots of games that churn has ended.
  std::uint64_t departed_in_ = 0, departed_out_ = 0;
  std::int64_t departed_pieces_ = 0, departed_garbage_ = 0;
  std::mt19937_64 life_rng_{42};
  std::string sanitizer_;
  std::string leak_check_;
  std::condition_variable leak_check_cv_;
};

// The tool's own lag hides in the lateness it reports: past a tenth of the lateness target
// the lateness figures say more about the tool than about the target.
constexpr double kToolLagLimitMs = 1.0;
bool ToolLagged(const Result& r) { return r.lag.p99 > kToolLagLimitMs; }

void PrintTable(const std::vector<Result>& results) {
  std::printf(
      "%-7s %7s %6s %7s %8s %8s %8s %8s %8s %6s %7s %9s %9s %8s %8s %8s %8s %10s\n", "target",
      "players", "games", "joined", "late.p50", "late.p99", "late.max", "garb.p50", "garb.p99",
      "drops", "cores", "us/pl.s", "KB/player", "in.MB/s", "out.MB/s", "lag.p99", "lag.max", "tool.cores");
  for (const auto& r : results) {
    std::printf(
        "%-7s %7d %6d %7d %8.2f %8.2f %8.2f %8.1f %8.1f %6d %7.3f %9.2f %9.1f %8.2f %8.2f %8.2f "
        "%8.2f %10.2f\n",
        r.target.c_str(), r.players, r.games, r.joined, r.lateness.p50, r.lateness.p99,
        r.lateness.max, r.garbage.p50, r.garbage.p99, r.unexpected, r.cpu_cores,
        r.cpu_us_per_player_second, r.rss_peak_kb_per_player, r.in_mb_s, r.out_mb_s, r.lag.p99,
        r.lag.max, r.tool_cores);
  }
  std::printf("(lateness and garbage in ms; lag: the tool's own event loop, ms; tool.cores: its CPU)\n");
  for (const auto& r : results) {
    if (ToolLagged(r)) {
      std::printf("%s: THE TOOL LAGGED (its lag p99 %.2f ms > %.1f ms): the lateness figures are "
                  "the tool's as much as the target's\n",
                  r.target.c_str(), r.lag.p99, kToolLagLimitMs);
    }
  }
}

void PrintMachineLine(const Result& r, double ratio) {
  std::printf(
      "RESULT {\"target\":\"%s\",\"players\":%d,\"games\":%d,\"joined\":%d,\"seconds\":%.1f,"
      "\"late_p50_ms\":%.3f,\"late_p99_ms\":%.3f,\"late_max_ms\":%.3f,\"garbage_p50_ms\":%.1f,"
      "\"garbage_p99_ms\":%.1f,\"unexpected_disconnects\":%d,\"cpu_cores\":%.4f,"
      "\"cpu_us_per_player_second\":%.3f,\"rss_peak_mb\":%.1f,\"rss_kb_per_player\":%.2f,"
      "\"in_mb_s\":%.3f,\"out_mb_s\":%.3f,\"tool_lag_p99_ms\":%.3f,\"tool_lag_max_ms\":%.3f,"
      "\"tool_cores\":%.3f,\"tool_threads\":%d,\"tool_shared_io\":%s,\"tool_nice\":%d,\"tool_lagged\":%s,\"pieces\":%lld,\"garbage_rows\":%lld,\"cpu_ratio_to_floor\":%.3f}\n",
      r.target.c_str(), r.players, r.games, r.joined, r.seconds, r.lateness.p50, r.lateness.p99,
      r.lateness.max, r.garbage.p50, r.garbage.p99, r.unexpected, r.cpu_cores,
      r.cpu_us_per_player_second, r.rss_peak_mb, r.rss_peak_kb_per_player, r.in_mb_s, r.out_mb_s,
      r.lag.p99, r.lag.max, r.tool_cores, r.tool_threads, r.tool_shared_io ? "true" : "false", r.tool_nice, ToolLagged(r) ? "true" : "false", static_cast<long long>(r.pieces), static_cast<long long>(r.garbage_rows),
      ratio);
}

void RaiseFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace

int Run(std::string_view program, std::span<const std::string_view> args) {
  Options o;
  std::string error;
  if (!ParseOptions(args, o, error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), Usage(program).c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  if (!o.serve_relay.empty()) return RunRelay(o.serve_relay, o.per_game);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<Result> results;
  if (!o.relay_only) results.push_back(Runner(o, false, self).Run());
  if (o.floor || o.relay_only) results.push_back(Runner(o, true, self).Run());

  PrintTable(results);
  double ratio = 0;
  if (results.size() == 2 && results[1].cpu_us_per_player_second > 0) {
    ratio = results[0].cpu_us_per_player_second / results[1].cpu_us_per_player_second;
    std::printf("server CPU per player-second / relay floor's: %.2f\n", ratio);
  }
  for (const auto& r : results) {
    if (!r.stuck.empty()) std::printf("%s: stuck peers: %s\n", r.target.c_str(), r.stuck.c_str());
    if (r.stuck_lateness.count > 0 && o.stuck > 0) {
      std::printf("%s: first game's bots: lateness p50 %.2f p99 %.2f max %.2f ms\n",
                  r.target.c_str(), r.stuck_lateness.p50, r.stuck_lateness.p99,
                  r.stuck_lateness.max);
    }
    std::printf("%s: resident %.1f MB at start of measuring, %.1f MB peak, %.1f MB at end; %lld pieces, %lld garbage rows received\n",
                r.target.c_str(), r.rss_start_mb, r.rss_peak_mb, r.rss_end_mb,
                static_cast<long long>(r.pieces), static_cast<long long>(r.garbage_rows));
    if (r.exit_status != 0) std::printf("%s: exit status %d\n", r.target.c_str(), r.exit_status);
    if (r.churned > 0) std::printf("%s: %d games ended and replaced\n", r.target.c_str(), r.churned);
    if (r.chat_lines > 0) std::printf("%s: %lld chat lines sent\n", r.target.c_str(), static_cast<long long>(r.chat_lines));
    if (!r.settled.empty()) std::printf("%s: %s\n", r.target.c_str(), r.settled.c_str());
    if (!r.leak_check.empty()) std::printf("%s: leak check of the live server: %s\n", r.target.c_str(), r.leak_check.c_str());
    if (!r.sanitizer.empty()) std::printf("%s: sanitizer output:\n%s", r.target.c_str(), r.sanitizer.c_str());
  }
  for (const auto& r : results) PrintMachineLine(r, r.target == "server" ? ratio : 1.0);
  std::fflush(stdout);
  if (o.smoke) {
    for (const auto& r : results) {
      if (!r.ok) return 1;
    }
  }
  return 0;
}

}  // namespace quadrel::load
