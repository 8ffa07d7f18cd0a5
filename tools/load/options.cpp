/*
 * Turns the command line into an Options. Each pass of the loop takes one option, and two lambdas
 * fetch and check the argument after it where the option has a value. Fields are written as they
 * are read, so a repeated option overrides the earlier one unless it adds to a list, and o may be
 * partly filled when the parse fails. The default thread count comes last because it depends on
 * the final number of players.
 */
#include "tools/load/options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace quadrel::load {
namespace {

// A thread keeps a fair share of a core on a busy machine only while it needs little of
// one: about a quarter of a core per 1,000 bots, so one thread each and two to spare.
int DefaultThreads(int players) {
  // hardware_concurrency may give 0 when the count is unknown. The floor of 2 also keeps the upper
  // bound of the clamp from falling below its lower one, which std::clamp does not allow.
  const int cores = int(std::max(std::thread::hardware_concurrency(), 2u));
  // The division drops the remainder: 999 players give 2 threads, 2,500 give 4, and 20,000 on 8
  // cores give 22, cut to 8.
  return std::clamp(2 + players / 1000, 2, cores);
}

}  // namespace

// The defaults in parentheses are written out by hand and must follow those in Options and
// DefaultThreads. --serve-relay is accepted by ParseOptions but left out here, being internal.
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
      "  --spectators N    connections that watch the first game (reading everything)\n"
      "  --stuck-spectators N  connections that watch the first game and never read\n"
      "  --compare-spectators N  four runs side by side: as asked, with N spectators of the\n"
      "                    first game, with N more players, with N spectators that never read\n"
      "  --churn           games end and new ones start all the time\n"
      "  --life S          churn: mean life of a game in seconds (30)\n"
      "  --settle S        after the run, wait S seconds without bots, then probe the server\n"
      "  --chat S          each bot sends a chat line every S seconds on average\n"
      "  --server-log FILE append the server's standard error to FILE\n"
      "  --compare-arg ARG run the server again with ARG added (repeatable) and report\n"
      "                    the CPU of that run over the first's\n"
      "  --floor           also run the bare relay and report the CPU ratio\n"
      "  --relay-only      run against the relay only\n"
      "  --server PATH     the server program ({})\n"
      "  --smoke           exit 1 unless every bot joined, played and stayed connected\n"
      "  --leak-check      (ASan build) after the run and its settle, a leak check of the live\n"
      "                    server (which skips the one at exit)\n",
      program, QUADREL_SERVER_PATH);
}

// A value is a separate argument: "--players 500" is read, while "--players=500" is an unknown
// option.
bool ParseOptions(std::span<const std::string_view> args, Options& o, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument whatever it looks like, so --compare-arg can be given one that
    // itself begins with dashes. Moving i here keeps the loop from reading the value as an option.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // The type of out picks the from_chars overload: "2.5" is good for a double, but for an int
    // the parse stops at the point and the end check refuses it. "10s" fails the same way, and a
    // number too large for the type sets ec. A negative number is stored before it is refused.
    auto number = [&](auto& out) {
      auto v = value();
      if (!v) return false;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
      return ec == std::errc() && p == v->data() + v->size() && out >= 0;
    };
    // Flags without a value leave this true. Since number accepts 0, options that need more than
    // that add a test of their own.
    bool ok = true;
    if (a == "--players")
      ok = number(o.players) && o.players > 0;
    else if (a == "--per-game")
      ok = number(o.per_game) && o.per_game > 0;
    else if (a == "--first-game")
      ok = number(o.first_game);
    else if (a == "--duration")
      ok = number(o.duration);
    else if (a == "--ramp")
      ok = number(o.ramp);
    else if (a == "--threads")
      ok = number(o.threads) && o.threads > 0;
    else if (a == "--nice") {
      // Parsed apart from the others because number refuses negative values. The bounds are the
      // range of nice values on Linux.
      auto v = value();
      ok = v && std::from_chars(v->data(), v->data() + v->size(), o.nice).ec == std::errc() &&
           o.nice >= -20 && o.nice <= 19;
    } else if (a == "--pace")
      ok = number(o.pace) && o.pace > 0;
    else if (a == "--stuck")
      ok = number(o.stuck);
    else if (a == "--spectators")
      ok = number(o.spectators);
    else if (a == "--stuck-spectators")
      ok = number(o.stuck_spectators);
    else if (a == "--compare-spectators")
      ok = number(o.compare_spectators);
    else if (a == "--life")
      ok = number(o.life) && o.life > 0;
    else if (a == "--settle")
      ok = number(o.settle);
    else if (a == "--chat")
      ok = number(o.chat);
    else if (a == "--tcp")
      o.tcp = true;
    else if (a == "--shared-io")
      o.shared_io = true;
    else if (a == "--churn")
      o.churn = true;
    else if (a == "--floor")
      o.floor = true;
    else if (a == "--relay-only")
      o.relay_only = true;
    else if (a == "--smoke")
      o.smoke = true;
    else if (a == "--leak-check") {
#ifdef QUADREL_LEAK_PROBE_PRELOAD
      // Accepted only where the build defines the macro; elsewhere the option ends the parse at
      // once, with a message that tells why.
      o.leak_check = true;
#else
      error = "--leak-check needs the ASan build of the tool";
      return false;
#endif
    } else if (a == "--server") {
      auto v = value();
      ok = v.has_value();
      // The views in args belong to the caller, so Options keeps a copy.
      if (ok) o.server = std::string(*v);
    } else if (a == "--server-log") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.server_log = std::string(*v);
    } else if (a == "--compare-arg") {
      auto v = value();
      ok = v.has_value();
      // Repeats add up in order: "--compare-arg --record --compare-arg DIR" gives the server two
      // more arguments.
      if (ok) o.compare_args.emplace_back(*v);
    } else if (a == "--serve-relay") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.serve_relay = std::string(*v);
    } else {
      error = fmt::format("unknown option {}", a);
      return false;
    }
    if (!ok) {
      // Covers a missing value as well as a bad one. Fetching the value moves i but not a, so the
      // message still names the option.
      error = fmt::format("bad value for {}", a);
      return false;
    }
  }
  // Since --threads refuses 0, a 0 left here means that the option was not given.
  if (o.threads == 0) o.threads = DefaultThreads(o.players);
  return true;
}

}  // namespace quadrel::load
