/*
 * Carries one command from its arguments to the exit status. Once the options are parsed, a relay
 * request turns the process into the relay and returns before any load is made. Otherwise each
 * call of RunAgainst adds one Result to a vector, and the printing after it works from that
 * vector: by position where runs are compared, one by one for the details. The order in which
 * results are pushed must therefore match the indexes used further down.
 */
#include "tools/load/load.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/load/options.h"
#include "tools/load/relay.h"
#include "tools/load/report.h"
#include "tools/load/runner.h"

namespace quadrel::load {
namespace {

// Lifts the soft limit on open files to the hard one, which needs no privilege. Each connection
// takes a descriptor. A failure is ignored and the process goes on with the limit it had.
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
  // Before the relay branch, so that a process serving as the relay gets the higher limit too.
  RaiseFileLimit();
  if (!o.serve_relay.empty()) return RunRelay(o.serve_relay, o.per_game);

  // The link names the running executable whatever the working directory or argv[0]. read_symlink
  // throws if it cannot be read.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<Result> results;
  if (o.compare_spectators > 0) {
    // The same players each time; one run adds spectators, one as many players, one
    // spectators that never read.
    const int n = o.compare_spectators;
    // Each copy differs from o in one count, so a change in the figures can be put down to that
    // count. With --spectators 10 and N = 50, watching has 60 spectators. ParseOptions has already
    // settled the thread count, so the added players do not raise it.
    Options watching = o, more = o, stuck = o;
    watching.spectators += n;
    more.players += n;  // on as many of the tool's threads as the others
    stuck.stuck_spectators += n;
    const std::pair<const Options*, std::string> runs[] = {
        {&o, "asked"},
        {&watching, fmt::format("+{}w", n)},
        {&more, fmt::format("+{}p", n)},
        {&stuck, fmt::format("+{}s", n)},
    };
    // The order of runs fixes the meaning of results[0] to results[3] below.
    for (const auto& [options, name] : runs) {
      results.push_back(RunAgainst(*options, false, self));
      results.back().target = name;
    }
  } else {
    // The plain server goes first, the relay second and the server with added arguments last. The
    // comparisons below rely on this when they take front(), results[1] and back().
    if (!o.relay_only) results.push_back(RunAgainst(o, false, self));
    if (o.floor || o.relay_only) results.push_back(RunAgainst(o, true, self));
    if (!o.compare_args.empty() && !o.relay_only) {
      results.push_back(RunAgainst(o, false, self, o.compare_args));
    }
  }

  PrintTable(results);
  if (o.compare_spectators == 0 && !o.compare_args.empty() &&
      results.front().cpu_us_per_player_second > 0) {
    std::string args;
    for (const auto& a : o.compare_args) args += " " + a;
    std::printf("server+ is the server with%s; its CPU per player-second / the server's: %.3f\n",
                args.c_str(),
                results.back().cpu_us_per_player_second / results.front().cpu_us_per_player_second);
  }
  if (o.compare_spectators > 0 && results.size() == 4) {
    const double base = results[0].cpu_cores;
    // Both differences are taken from the run as asked. With 0.50 cores as asked, 0.60 with
    // spectators and 0.90 with players, w is 0.10, p is 0.40 and the quotient 0.25. Noise can
    // leave p at zero or below, and then 0.00 is printed.
    const double w = results[1].cpu_cores - base, p = results[2].cpu_cores - base;
    std::printf(
        "server CPU: %.4f cores as asked; %d spectators add %.4f, %d players add %.4f "
        "(spectators / players: %.2f)\n",
        base, o.compare_spectators, w, o.compare_spectators, p, p > 0 ? w / p : 0.0);
    std::printf(
        "first game's bots' lateness p99: %.2f ms as asked, %.2f with spectators, %.2f "
        "with more players, %.2f with spectators that never read\n",
        results[0].stuck_lateness.p99, results[1].stuck_lateness.p99, results[2].stuck_lateness.p99,
        results[3].stuck_lateness.p99);
  }
  double ratio = 0;
  if (o.floor && !o.relay_only && results.size() >= 2 && results[1].cpu_us_per_player_second > 0) {
    ratio = results[0].cpu_us_per_player_second / results[1].cpu_us_per_player_second;
    std::printf("server CPU per player-second / relay floor's: %.2f\n", ratio);
  }
  for (const auto& r : results) {
    if (!r.stuck.empty()) std::printf("%s: stuck peers: %s\n", r.target.c_str(), r.stuck.c_str());
    if (r.spectators > 0)
      std::printf("%s: %d spectators watched the first game\n", r.target.c_str(), r.spectators);
    if (r.stuck_lateness.count > 0 &&
        (o.stuck > 0 || o.stuck_spectators > 0 || o.spectators > 0 || o.compare_spectators > 0)) {
      std::printf("%s: first game's bots: lateness p50 %.2f p99 %.2f max %.2f ms\n",
                  r.target.c_str(), r.stuck_lateness.p50, r.stuck_lateness.p99,
                  r.stuck_lateness.max);
    }
    std::printf(
        "%s: resident %.1f MB at start of measuring, %.1f MB peak, %.1f MB at end; %lld pieces, "
        "%lld garbage rows received\n",
        r.target.c_str(), r.rss_start_mb, r.rss_peak_mb, r.rss_end_mb,
        static_cast<long long>(r.pieces), static_cast<long long>(r.garbage_rows));
    if (r.exit_status != 0) std::printf("%s: exit status %d\n", r.target.c_str(), r.exit_status);
    if (r.churned > 0)
      std::printf("%s: %d games ended and replaced\n", r.target.c_str(), r.churned);
    if (r.chat_lines > 0)
      std::printf("%s: %lld chat lines sent\n", r.target.c_str(),
                  static_cast<long long>(r.chat_lines));
    if (!r.settled.empty()) std::printf("%s: %s\n", r.target.c_str(), r.settled.c_str());
    if (!r.leak_check.empty())
      std::printf("%s: leak check of the live server: %s\n", r.target.c_str(),
                  r.leak_check.c_str());
    if (!r.sanitizer.empty())
      std::printf("%s: sanitizer output:\n%s", r.target.c_str(), r.sanitizer.c_str());
  }
  // A result whose target is exactly "server" carries the ratio, which is 0 if none was worked
  // out; the others get 1.0.
  for (const auto& r : results) PrintMachineLine(r, r.target == "server" ? ratio : 1.0);
  std::fflush(stdout);
  // Without --smoke a result that is not ok still gives status 0.
  if (o.smoke) {
    for (const auto& r : results) {
      if (!r.ok) return 1;
    }
  }
  return 0;
}

}  // namespace quadrel::load
