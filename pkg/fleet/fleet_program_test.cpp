/*
 * Checks the two text functions of the fleet's options through tables of cases: ParseDuration
 * against an expected duration or none, and FleetOptionError against a part of its message. Each
 * table runs in one loop that prints the failing text or case name. The option cases start from
 * the default FleetOptions and change a few fields, so a new default can turn a case over. No
 * server, directory or socket is started here.
 */
#include "pkg/fleet/fleet_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quadrel::fleet {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Forms) {
  struct Case {
    std::string text;
    std::optional<clock::Duration> want;
  };
  // Zero reads as a duration here; whether it is allowed is for FleetOptionError to say.
  // 99999999999 hours are about 3.6e23 nanoseconds, far past a signed 64-bit count (about 9.2e18),
  // and must give an error rather than a wrapped value.
  const Case cases[] = {{"250ms", 250ms},
                        {"10s", 10s},
                        {"2m", 2min},
                        {"1h", 1h},
                        {"0s", 0s},
                        {"10", std::nullopt},
                        {"s", std::nullopt},
                        {"-1s", std::nullopt},
                        {"1.5s", std::nullopt},
                        {"10 s", std::nullopt},
                        {"3d", std::nullopt},
                        {"99999999999h", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      // ASSERT, because the next line dereferences the result, which must not happen on an error.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST(FleetOptionError, WhatWorksTogether) {
  auto with = [](auto change) {
    FleetOptions o;
    change(o);
    return o;
  };
  auto fleet = [](FleetOptions& o) {
    o.directory = "redis://r:6379/0";
    o.fleet_listen = "10.0.0.5:1985";
  };
  struct Case {
    std::string name;
    FleetOptions options;
    bool tcp, ssh;
    std::string error_part;  // empty: no error
  };
  const Case cases[] = {
      {"nothing", {}, true, false, ""},
      {"a fleet", with(fleet), true, false, ""},
      {"a fleet without its players' address", with(fleet), false, false, "-listen-tcp"},
      {"a fleet without an internal listener",
       with([](FleetOptions& o) { o.directory = "redis://r"; }), true, false, "-fleet-listen"},
      {"every interface without a published address", with([&](FleetOptions& o) {
         fleet(o);
         // No host means every interface, which is no address that another instance could dial.
         o.fleet_listen = ":1985";
       }),
       true, false, "-fleet-address"},
      {"every interface with a published address", with([&](FleetOptions& o) {
         fleet(o);
         o.fleet_listen = ":1985";
         o.fleet_address = "10.0.0.5:1985";
       }),
       true, false, ""},
      {"internal options without a directory",
       with([](FleetOptions& o) { o.fleet_listen = "h:1"; }), true, false, "need -directory"},
      {"renewal not below the TTL", with([&](FleetOptions& o) {
         fleet(o);
         // Equal to the default TTL of 10s: the renewal must be strictly shorter.
         o.fleet_renew = "10s";
       }),
       true, false, "shorter than -fleet-ttl"},
      {"a duration that does not read", with([](FleetOptions& o) { o.health_every = "often"; }),
       true, false, "-health-every"},
      {"a zero health beat", with([](FleetOptions& o) { o.health_every = "0s"; }), true, false,
       "above zero"},
      {"no drain wait is allowed", with([](FleetOptions& o) { o.drain_timeout = "0s"; }), true,
       false, ""},
      {"the SSH tier", with([](FleetOptions& o) { o.game_server = "game:1984"; }), false, true, ""},
      {"a game server without SSH", with([](FleetOptions& o) { o.game_server = "game:1984"; }),
       true, false, "-listen-ssh"},
      {"a game server without a port", with([](FleetOptions& o) { o.game_server = "game"; }), false,
       true, "-game-server"},
      {"negative relays", with([](FleetOptions& o) { o.max_relays = -1; }), true, false,
       "-max-relays"},
  };
  for (const auto& c : cases) {
    const std::string got = FleetOptionError(c.options, c.tcp, c.ssh);
    // Every text contains the empty one, so HasSubstr would pass on any message; the cases without
    // an error compare the whole text.
    if (c.error_part.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_THAT(got, ::testing::HasSubstr(c.error_part)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quadrel::fleet
