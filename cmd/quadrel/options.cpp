/*
 * Turns the command line into an Options value, or into the text and status to exit with. One flag
 * table serves both the parsing and the usage text. ParseOptions fills the options through it,
 * then checks the values that a flag's type alone cannot, and gives back either the options or the
 * first problem found, followed by the usage.
 */
#include "cmd/quadrel/options.h"

#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include "cmd/quadrel/join_loop.h"
#include "pkg/base/host_port.h"
#include "pkg/bot/level.h"
#include "pkg/cli/flags.h"
#include "pkg/wire/address.h"
#include "pkg/wire/version.h"

namespace quadrel::client {

namespace {

// The table writes through pointers to the caller's variables, so these must outlive the parse.
// The game number is taken as text first, which lets ParseGameNumber refuse it and keeps "not
// given" apart from 0.
cli::FlagSet MakeClientFlags(Options& o, std::string& game, bool& version) {
  cli::FlagSet flags;
  flags.Int("scale", "int", "UI scale", &o.scale)
      .Text("nick", "name", "nickname", &o.nick)
      .Text("matrix", "cells", "pre-fill matrix with pieces", &o.matrix)
      .Text("connect", "address", "open the game list of this server (address or socket path)",
            &o.connect)
      .Text("game", "id", "join this game at start (0: any open game)", &game)
      .Text("server", "address", "server address or socket path", &o.server)
      .Text("debug-address", "address", "address to serve debug info", &o.debug_address)
      .Text("config", "path", "path to configuration file", &o.config)
      .Int("bots", "count", "practice against this many bots (0 to 7)", &o.bots)
      .Text("bot-level", "level", "how well the bots play: easy, normal or hard", &o.bot_level)
      .Switch("watch", "open the game list to watch a game instead of playing", &o.watch)
      .Text("replay", "file", "play a recorded match (quadrel-server --record)", &o.replay)
      .Switch("debug", "enable debug logging", &o.debug)
      .Switch("verbose", "enable verbose logging", &o.verbose)
      .Switch("version", "print the version and exit", &version);
  return flags;
}

// Why an address option cannot be used, or empty: --connect and --server are dialled, the
// debug pages listen.
std::string AddressError(const Options& o) {
  for (auto [value, name] : {std::tuple{&o.connect, "connect"}, std::tuple{&o.server, "server"}}) {
    // An empty value means there is nothing to check, as when --connect is left out.
    if (value->empty()) continue;
    if (auto checked = CheckServerAddress(*value); !checked)
      return fmt::format("invalid value {} for flag -{}: {}", *value, name, checked.error().What());
  }
  if (!o.debug_address.empty()) {
    if (auto split = SplitHostPort(o.debug_address, PortUse::kListen); !split)
      return fmt::format("invalid value {} for flag -debug-address: {}", o.debug_address,
                         split.error().What());
  }
  return "";
}

// --game: a decimal game number, 0 or more.
std::optional<int> ParseGameNumber(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12x" stops at the x and is refused, as are "-3", an empty
  // text and a number too big for int. "007" gives 7.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

}  // namespace

std::expected<Options, OptionsExit> ParseOptions(std::string_view program,
                                                 std::span<const std::string_view> args) {
  Options options;
  bool version = false;
  std::string game;
  cli::FlagSet flags = MakeClientFlags(options, game, version);
  auto parsed = flags.Parse(args, cli::FlagSet::Extra::kStop);
  if (!parsed) {
    return std::unexpected(OptionsExit{parsed.error().What() + "\n" + flags.Usage(program), 2});
  }
  // Help is answered before the values are checked, so a bot count out of range does not get in
  // its way.
  if (parsed->help) return std::unexpected(OptionsExit{flags.Usage(program), 2});
  std::string invalid;
  // The chain stops at the first bad value, so only one is reported: -bots 8 with an unknown level
  // gives "invalid value 8 for flag -bots: not between 0 and 7" and status 2.
  if (auto address = AddressError(options); !address.empty()) {
    invalid = address;
  } else if (options.bots < 0 || options.bots > kMaxBots) {
    invalid = fmt::format("invalid value {} for flag -bots: not between 0 and {}", options.bots,
                          kMaxBots);
  } else if (!bot::ParseLevel(options.bot_level)) {
    invalid = fmt::format("invalid value {} for flag -bot-level: not easy, normal or hard",
                          options.bot_level);
  } else if (auto cells = CheckCustomMatrix(options.matrix); !options.matrix.empty() && !cells) {
    invalid =
        fmt::format("invalid value {} for flag -matrix: {}", options.matrix, cells.error().What());
  } else if (!game.empty()) {
    options.game = ParseGameNumber(game);
    if (!options.game)
      invalid = fmt::format("invalid value {} for flag -game: not a game number (0 or more)", game);
  }
  if (!invalid.empty())
    return std::unexpected(OptionsExit{invalid + "\n" + flags.Usage(program), 2});
  // The version comes after the checks: with a bad value beside --version, the error wins.
  if (version) {
    return std::unexpected(
        OptionsExit{fmt::format("quadrel version {}\n", game::kVersion), 0, true});
  }
  return options;
}

std::string Usage(std::string_view program) {
  // A fresh Options supplies the defaults; nothing is parsed into it.
  Options defaults;
  bool version = false;
  std::string game;
  return MakeClientFlags(defaults, game, version).Usage(program);
}

std::expected<void, Error> CheckServerAddress(std::string_view address) {
  // AddressError skips empty options before calling, so this refusal is for direct callers.
  if (address.empty()) return std::unexpected(Error{"no address"});
  auto na = game::NetworkAndAddress(address);
  // Only a tcp address has a host and port to split; the others pass as they are, without a test
  // that they can be reached.
  if (na.network != "tcp") return {};
  if (auto split = SplitHostPort(na.address, PortUse::kDial); !split)
    return std::unexpected(split.error());
  return {};
}

int LogLevel(const Options& options) {
  if (options.verbose) return 2;
  if (options.debug) return 1;
  return 0;
}

}  // namespace quadrel::client
