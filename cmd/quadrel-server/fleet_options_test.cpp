// The server program's fleet options: what goes together, and the SSH tier apart from the
// games.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quadrel-server/options.h"
#include "cmd/quadrel-server/program.h"

namespace quadrel::server {
namespace {

// A parse failure is recorded without ending the test, and default Options stand in for the
// result. Cases meant to be refused by ListenOptionError must therefore still parse:
// "--drain-timeout soon" gets through here because durations are kept as text until the later
// check.
Options Parsed(std::vector<std::string_view> args) {
  auto o = ParseOptions(args);
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().What());
  return o ? *o : Options{};
}

TEST(FleetOptionsTest, WhatTheProgramAccepts) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error_part;  // empty: serves
  };
  const Case cases[] = {
      {{"--listen-tcp", ":1984", "--directory", "redis://r:6379/0", "--fleet-listen",
        "10.0.0.5:1985"},
       ""},
      {{"--listen-socket", "/tmp/q.sock", "--directory", "redis://r", "--fleet-listen", "h:1985"},
       "-listen-tcp"},
      {{"--listen-tcp", ":1984", "--directory", "redis://r"}, "-fleet-listen"},
      {{"--listen-tcp", ":1984", "--agones", "--drain-timeout", "90s"}, ""},
      {{"--listen-tcp", ":1984", "--drain-timeout", "soon"}, "-drain-timeout"},
      // The SSH tier listens for no players of its own.
      {{"--listen-ssh", ":2222", "--game-server", "quadrel-game:1984"}, ""},
      {{"--listen-ssh", ":2222"}, "at least one listen path or address"},
      {{"--listen-tcp", ":1984", "--game-server", "g:1984"}, "-listen-ssh"},
  };
  for (const auto& c : cases) {
    const std::string got = ListenOptionError(Parsed(c.args));
    // An empty part would be found in any message, so the accepted cases need equality instead of
    // HasSubstr. Both failure messages print args[0] and args[1], so a new case needs at least two
    // arguments.
    if (c.error_part.empty()) {
      EXPECT_EQ(got, "") << c.args[0] << " " << c.args[1];
    } else {
      EXPECT_THAT(got, ::testing::HasSubstr(c.error_part)) << c.args[0] << " " << c.args[1];
    }
  }
}

// ListenOptionError is not consulted here; the parsed options go straight to MakeSSHFrontEnd. The
// address given to --game-server has to come out unchanged as QuadrelAddress.
TEST(FleetOptionsTest, TheSSHTierPlaysOnTheGameServer) {
  auto o = Parsed({"--listen-ssh", ":2222", "--quadrel", "/usr/bin/quadrel", "--game-server",
                   "quadrel-game:1984"});
  auto ssh = MakeSSHFrontEnd(o);
  EXPECT_EQ(ssh->ListenAddress, ":2222");
  EXPECT_EQ(ssh->QuadrelAddress, "quadrel-game:1984");
}

}  // namespace
}  // namespace quadrel::server
