#include "cmd/quadrel/options.h"

#include <tuple>

#include <fmt/format.h>

#include "pkg/base/host_port.h"
#include "pkg/bot/level.h"
#include "pkg/cli/flags.h"
#include "pkg/wire/address.h"
#include "pkg/wire/version.h"

namespace quadrel::client {

namespace {

cli::FlagSet MakeClientFlags(Options& o, bool& version) {
  cli::FlagSet flags;
  flags.Int("scale", "int", "UI scale", &o.scale)
      .Text("nick", "name", "nickname", &o.nick)
      .Text("matrix", "cells", "pre-fill matrix with pieces", &o.matrix)
      .Text("connect", "address", "connect to server address or socket path", &o.connect)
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

// Why an address option cannot be used, or empty: --connect and --server are dialled (in the
// wire form: a path is a socket, a bare host gets the default port), the debug pages listen.
std::string AddressError(const Options& o) {
  for (auto [value, name, use] :
       {std::tuple{&o.connect, "connect", PortUse::kDial},
        std::tuple{&o.server, "server", PortUse::kDial},
        std::tuple{&o.debug_address, "debug-address", PortUse::kListen}}) {
    if (value->empty()) continue;
    std::string address = *value;
    if (use == PortUse::kDial) {
      auto na = game::NetworkAndAddress(*value);
      if (na.network != "tcp") continue;
      address = na.address;
    }
    if (auto split = SplitHostPort(address, use); !split) {
      return fmt::format("invalid value {} for flag -{}: {}", *value, name, split.error().What());
    }
  }
  return "";
}

}  // namespace

std::expected<Options, OptionsExit> ParseOptions(std::string_view program,
                                                 std::span<const std::string_view> args) {
  Options options;
  bool version = false;
  cli::FlagSet flags = MakeClientFlags(options, version);
  auto parsed = flags.Parse(args, cli::FlagSet::Extra::kStop);
  if (!parsed) {
    return std::unexpected(OptionsExit{parsed.error().What() + "\n" + flags.Usage(program), 2});
  }
  if (parsed->help) return std::unexpected(OptionsExit{flags.Usage(program), 2});
  std::string invalid;
  if (auto address = AddressError(options); !address.empty()) {
    invalid = address;
  } else if (options.bots < 0 || options.bots > kMaxBots) {
    invalid = fmt::format("invalid value {} for flag -bots: not between 0 and {}", options.bots,
                          kMaxBots);
  } else if (!bot::ParseLevel(options.bot_level)) {
    invalid = fmt::format("invalid value {} for flag -bot-level: not easy, normal or hard",
                          options.bot_level);
  }
  if (!invalid.empty())
    return std::unexpected(OptionsExit{invalid + "\n" + flags.Usage(program), 2});
  if (version) {
    return std::unexpected(
        OptionsExit{fmt::format("quadrel version {}\n", game::kVersion), 0, true});
  }
  return options;
}

std::string Usage(std::string_view program) {
  Options defaults;
  bool version = false;
  return MakeClientFlags(defaults, version).Usage(program);
}

int LogLevel(const Options& options) {
  if (options.verbose) return 2;
  if (options.debug) return 1;
  return 0;
}

}  // namespace quadrel::client
