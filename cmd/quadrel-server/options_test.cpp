/*
 * Checks the way from an argument list to Options, to an error text or to the printed help. Tests
 * hand literal arguments to Parse, then look at the resulting fields or compare the whole error
 * message; some pass the Options on to ListenOptionError or LogLevel, which work on values already
 * parsed. The help is tested twice: with its wrapped lines joined, for the wording, and as
 * printed, for the layout. Defaults are repeated here as plain numbers, so changing one in Options
 * fails a test until both agree.
 */
#include "cmd/quadrel-server/options.h"

#include <regex>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quadrel::server {
namespace {

using ::testing::HasSubstr;

// Taking a vector lets a test write its arguments as a braced list, which cannot initialize the
// span ParseOptions expects in every case. The vector lives until ParseOptions returns, and
// Options keeps its own strings.
std::expected<Options, Error> Parse(std::vector<std::string_view> args) {
  return ParseOptions(args);
}

// The usage with every help text on its option's line, so that a test can look for one
// whole, however it was wrapped.
std::string Unwrapped(const std::string& usage) {
  // A wrapped line continues after a newline and exactly 30 spaces, the column of the help texts.
  // If that column moves, this pattern must move with it, as must help_line in
  // NoOptionRunsIntoItsHelp.
  return std::regex_replace(usage, std::regex("\n {30}"), " ");
}

TEST(ParseOptionsTest, AcceptsEveryOptionInItsForms) {
  auto got = Parse({"--listen-tcp", ":1984", "-listen-socket=/tmp/q.sock", "--listen-ssh", ":2222",
                    "--quadrel=/usr/bin/quadrel", "-debug-address", "localhost:6060", "--debug",
                    "-verbose"});
  // An assertion that ends the test here, because reading a field through an expected that holds
  // an error is undefined behaviour.
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->listen_tcp, ":1984");
  EXPECT_EQ(got->listen_socket, "/tmp/q.sock");
  EXPECT_EQ(got->listen_ssh, ":2222");
  EXPECT_EQ(got->quadrel, "/usr/bin/quadrel");
  EXPECT_EQ(got->debug_address, "localhost:6060");
  EXPECT_TRUE(got->debug);
  EXPECT_TRUE(got->verbose);
  EXPECT_FALSE(got->help);
}

TEST(ParseOptionsTest, AddressesInTheirAcceptedForms) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"--listen-tcp", "example.org"},  // the default port is added
      {"--listen-tcp", "./q.sock"},     // a path: a socket
      {"--listen-tcp", "[::1]:0", "--debug-address", "[::1]:0"},
      {"--listen-ssh", ":0", "--debug-address", ":6060"},
  };
  for (const auto& args : cases) {
    auto got = Parse(args);
    // The streamed text is evaluated only when the check fails, so error() is never called on a
    // successful result.
    EXPECT_TRUE(got.has_value()) << args[1] << ": " << got.error().What();
  }
}

TEST(ParseOptionsTest, DefaultsAreEmptyAndOff) {
  // No arguments at all still parse: a missing listen address is reported by ListenOptionError,
  // not by the parser.
  auto got = Parse({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->listen_tcp, "");
  EXPECT_FALSE(got->debug);
  EXPECT_FALSE(got->verbose);
  EXPECT_EQ(LogLevel(*got), 0);
}

TEST(ParseOptionsTest, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Messages name a known flag with one dash however it was typed, while an unknown one is
  // repeated as given: "--debug=maybe" yields "-debug", but "--no-such" stays "--no-such". Address
  // errors add the reason after a colon.
  const Case cases[] = {
      {{"--listen-tcp"}, "flag needs an argument: -listen-tcp"},
      {{"--no-such"}, "flag provided but not defined: --no-such"},
      {{"stray"}, "unexpected argument: stray"},
      {{"--debug=maybe"}, "invalid value maybe for flag -debug"},
      // Every address option refuses a malformed address alike, before anything is opened.
      {{"--listen-tcp", "::1:1984"},
       "invalid value ::1:1984 for flag -listen-tcp: IPv6 address without brackets: use "
       "[::1]:1984"},
      {{"--debug-address", "::1:1984"},
       "invalid value ::1:1984 for flag -debug-address: IPv6 address without brackets: use "
       "[::1]:1984"},
      {{"--listen-ssh=::1:2222"},
       "invalid value ::1:2222 for flag -listen-ssh: IPv6 address without brackets: use "
       "[::1]:2222"},
      {{"--listen-tcp", "host:65536"},
       "invalid value host:65536 for flag -listen-tcp: port 65536 is above 65535, the highest "
       "port"},
      {{"--debug-address", "localhost"},
       "invalid value localhost for flag -debug-address: missing port: write it after a colon, "
       "as in localhost:1984"},
      {{"--listen-ssh", ":ssh"},
       "invalid value :ssh for flag -listen-ssh: port \"ssh\" is not a number: use a port from "
       "0 to 65535 (0 picks a free one)"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    // Ends the test when the arguments are wrongly accepted, since the next line may call error()
    // only on a result without a value.
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().What(), c.message);
  }
}

TEST(ParseOptionsTest, SSHOptionsTheirDefaultsAndBadNumbers) {
  auto defaults = Parse({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->ssh_host_key, "");
  EXPECT_EQ(defaults->ssh_max_sessions, 200);
  EXPECT_EQ(defaults->ssh_sessions_per_address, 8);
  EXPECT_EQ(defaults->ssh_handshake_timeout, 20);
  EXPECT_EQ(defaults->ssh_max_handshakes, 64);
  EXPECT_EQ(defaults->ssh_handshakes_per_address, 4);
  EXPECT_EQ(defaults->ssh_idle_timeout, 600);
  EXPECT_EQ(defaults->ssh_keepalive, 15);
  EXPECT_EQ(defaults->ssh_max_player_files, 5000);
  EXPECT_EQ(defaults->ssh_client_memory, 1024);
  EXPECT_EQ(defaults->ssh_client_cpu, 3600);
  EXPECT_EQ(defaults->ssh_client_files, 256);
  // Each number differs from its default, and apart from the two zeros they differ from one
  // another, so a value stored in the wrong field shows up. Zero is given to the two timers that
  // read it as "never".
  auto got = Parse({"--ssh-host-key",
                    "/k",
                    "--ssh-max-sessions=5",
                    "-ssh-sessions-per-address",
                    "2",
                    "--ssh-handshake-timeout",
                    "3",
                    "--ssh-max-handshakes",
                    "9",
                    "--ssh-handshakes-per-address",
                    "1",
                    "--ssh-idle-timeout",
                    "0",
                    "--ssh-keepalive=0",
                    "--ssh-max-player-files",
                    "7",
                    "--ssh-client-memory",
                    "300",
                    "--ssh-client-cpu",
                    "60",
                    "--ssh-client-files",
                    "40"});
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->ssh_host_key, "/k");
  EXPECT_EQ(got->ssh_max_sessions, 5);
  EXPECT_EQ(got->ssh_sessions_per_address, 2);
  EXPECT_EQ(got->ssh_handshake_timeout, 3);
  EXPECT_EQ(got->ssh_max_handshakes, 9);
  EXPECT_EQ(got->ssh_handshakes_per_address, 1);
  EXPECT_EQ(got->ssh_idle_timeout, 0);
  EXPECT_EQ(got->ssh_keepalive, 0);
  EXPECT_EQ(got->ssh_max_player_files, 7);
  EXPECT_EQ(got->ssh_client_memory, 300);
  EXPECT_EQ(got->ssh_client_cpu, 60);
  EXPECT_EQ(got->ssh_client_files, 40);
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Just outside each range: 0 where at least 1 is required, a negative number where 0 has a
  // meaning of its own. "2s" shows that a unit is refused, and "-1" as a separate argument is read
  // as the value, not as an option.
  const Case cases[] = {
      {{"--ssh-max-sessions", "0"}, "invalid value 0 for flag -ssh-max-sessions"},
      {{"--ssh-sessions-per-address=-1"}, "invalid value -1 for flag -ssh-sessions-per-address"},
      {{"--ssh-handshake-timeout", "2s"}, "invalid value 2s for flag -ssh-handshake-timeout"},
      {{"--ssh-max-handshakes", "0"}, "invalid value 0 for flag -ssh-max-handshakes"},
      {{"--ssh-handshakes-per-address", "0"},
       "invalid value 0 for flag -ssh-handshakes-per-address"},
      {{"--ssh-idle-timeout", "-1"}, "invalid value -1 for flag -ssh-idle-timeout"},
      {{"--ssh-keepalive", "-5"}, "invalid value -5 for flag -ssh-keepalive"},
      {{"--ssh-max-player-files", "0"}, "invalid value 0 for flag -ssh-max-player-files"},
      {{"--ssh-client-memory", "-1"}, "invalid value -1 for flag -ssh-client-memory"},
      {{"--ssh-client-cpu", "0"}, "invalid value 0 for flag -ssh-client-cpu"},
      {{"--ssh-client-files", "0"}, "invalid value 0 for flag -ssh-client-files"},
  };
  for (const auto& c : cases) {
    auto bad = Parse(c.args);
    ASSERT_FALSE(bad.has_value()) << c.message;
    EXPECT_EQ(bad.error().What(), c.message);
  }
}

TEST(ParseOptionsTest, CeilingOfPlayersPerGame) {
  auto defaults = Parse({"--listen-tcp", ":0"});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->max_players, 64);
  EXPECT_EQ(ListenOptionError(*defaults), "");
  auto set = Parse({"--listen-tcp", ":0", "--max-players=8"});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->max_players, 8);
  // 1 is a whole number the parser takes; the floor of 2 is enforced afterwards by
  // ListenOptionError. The listen address is given so that the ceiling is the only thing left to
  // complain about.
  auto one = Parse({"--listen-tcp", ":0", "--max-players", "1"});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(ListenOptionError(*one), "--max-players must be at least 2");
  EXPECT_FALSE(Parse({"--max-players", "many"}).has_value());
  // The number in the help has to follow the default in Options.
  EXPECT_THAT(Unwrapped(Usage("quadrel-server")),
              HasSubstr("most players in a game that sets no player limit (default 64)"));
}

TEST(ParseOptionsTest, SpectatorBounds) {
  auto defaults = Parse({"--listen-tcp", ":0"});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->max_spectators_per_game, 100);
  EXPECT_EQ(defaults->max_spectators, 10000);
  EXPECT_FALSE(defaults->no_spectator_chat);
  // Zero is a valid bound for spectators per game and is stored as it is. The switch at the end
  // stands without a value.
  auto set = Parse({"--listen-tcp", ":0", "--max-spectators-per-game=0", "--max-spectators", "7",
                    "--no-spectator-chat"});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->max_spectators_per_game, 0);
  EXPECT_EQ(set->max_spectators, 7);
  EXPECT_TRUE(set->no_spectator_chat);
  EXPECT_FALSE(Parse({"--max-spectators-per-game", "-1"}).has_value());
  EXPECT_FALSE(Parse({"--max-spectators", "-1"}).has_value());
}

TEST(ParseOptionsTest, ConnectionsPerAddress) {
  struct Case {
    std::vector<std::string_view> args;
    int want;  // -1: refused
  };
  const Case cases[] = {
      {{"--listen-tcp", ":0"}, 16},
      {{"--listen-tcp", ":0", "--max-connections-per-address", "3"}, 3},
      {{"--listen-tcp", ":0", "--max-connections-per-address=0"}, 0},
      {{"--listen-tcp", ":0", "--max-connections-per-address=-1"}, -1},
      {{"--listen-tcp", ":0", "--max-connections-per-address", "some"}, -1},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    // Refused cases end here, as got holds no value to compare.
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.args.back();
      continue;
    }
    // Unlike the EXPECT above, a failure here ends the whole test and leaves the later cases
    // unchecked.
    ASSERT_TRUE(got.has_value()) << c.args.back() << ": " << got.error().What();
    EXPECT_EQ(got->max_connections_per_address, c.want);
  }
}

TEST(ParseOptionsTest, Recording) {
  struct Case {
    std::vector<std::string_view> args;
    std::string dir;
    int cap;  // -1: refused
  };
  // The cap keeps its default of 1024 when only a directory is named. A cap of 0 is refused rather
  // than read as "no limit", and "1e3" is refused because it is not written as a plain whole
  // number.
  const Case cases[] = {
      {{"--listen-tcp", ":0"}, "", 1024},
      {{"--listen-tcp", ":0", "--record", "/var/lib/quadrel"}, "/var/lib/quadrel", 1024},
      {{"--listen-tcp", ":0", "--record=r", "--record-cap", "5"}, "r", 5},
      {{"--listen-tcp", ":0", "--record", "r", "--record-cap", "0"}, "", -1},
      {{"--listen-tcp", ":0", "--record", "r", "--record-cap", "1e3"}, "", -1},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    if (c.cap < 0) {
      EXPECT_FALSE(got.has_value()) << c.args.back();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.args.back() << ": " << got.error().What();
    EXPECT_EQ(got->record, c.dir);
    EXPECT_EQ(got->record_cap, c.cap);
  }
}

TEST(ParseOptionsTest, ValueMayLookLikeAnOption) {
  // An option that needs a value takes the next argument whatever it looks like, so "--debug"
  // becomes the socket path and the switch stays off.
  auto got = Parse({"--listen-socket", "--debug"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->listen_socket, "--debug");
  EXPECT_FALSE(got->debug);
}

TEST(LogLevelTest, VerboseWinsOverDebug) {
  struct Case {
    bool debug, verbose;
    int level;
  };
  // The last case sets both switches and expects 2, not 1 and not their sum.
  for (auto c :
       {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 2}, Case{true, true, 2}}) {
    Options o;
    o.debug = c.debug;
    o.verbose = c.verbose;
    EXPECT_EQ(LogLevel(o), c.level) << c.debug << c.verbose;
  }
}

TEST(ListenOptionErrorTest, NeedsTcpOrSocket) {
  const std::string message =
      "at least one listen path or address is required (--listen-tcp and/or --listen-socket)";
  Options none;
  // An SSH address alone does not count: SSH players' clients connect to the TCP or socket
  // address, and no separate game server is set here.
  none.listen_ssh = ":2222";
  EXPECT_EQ(ListenOptionError(none), message);
  Options tcp;
  tcp.listen_tcp = ":1984";
  EXPECT_EQ(ListenOptionError(tcp), "");
  Options sock;
  sock.listen_socket = "/tmp/q.sock";
  EXPECT_EQ(ListenOptionError(sock), "");
}

TEST(UsageTest, ListsEveryOptionWithItsHelpText) {
  auto usage = Unwrapped(Usage("quadrel-server"));
  // These are regular expressions: " +" absorbs the padding before the help, and literal
  // parentheses are escaped. A closing newline pins the end of the text; entries without one check
  // only its beginning.
  for (auto line : {"--listen-tcp address +host server on network address\n",
                    "--listen-socket path +host server on socket path\n",
                    "--listen-ssh address +host SSH server on network address\n",
                    "--quadrel path +path to quadrel client\n",
                    "--debug-address address +address to serve debug info\n",
                    "--ssh-host-key path +SSH host key, made when missing",
                    "--ssh-max-sessions number +most SSH sessions at once \\(default 200\\)\n",
                    "--ssh-sessions-per-address number +most SSH sessions from one address "
                    "\\(an IPv6 /64 counts as one\\) \\(default 8\\)\n",
                    "--ssh-idle-timeout seconds +SSH session ended after this long without a key",
                    "--ssh-client-memory MiB +address space of each SSH player's client \\(0: no "
                    "limit, as clients built with a sanitizer need\\) \\(default 1024\\)\n",
                    "--ssh-handshake-timeout seconds +time an SSH client has from connecting to "
                    "playing \\(default 20\\)\n",
                    "--max-connections-per-address number +most TCP connections open at once "
                    "from one address",
                    "--debug +enable debug logging\n", "--verbose +enable verbose logging\n"}) {
    EXPECT_THAT(usage, ::testing::ContainsRegex(line));
  }
}

// An option and its help are apart by two spaces at least, or on lines of their own; no line
// is wider than 80 columns.
TEST(UsageTest, NoOptionRunsIntoItsHelp) {
  std::istringstream lines(Usage("quadrel-server"));
  // Two spaces, the option, at most one value word, then either the end of the line or two or more
  // spaces and the help. "  --debug enable debug logging" fails: "enable" passes as the value
  // word, but only one space follows it. Names may hold lowercase letters and dashes only, so a
  // digit in a new option's name needs a wider pattern.
  const std::regex option_line(R"(  --[a-z-]+( [A-Za-z]+)?(  +\S.*)?)");
  const std::regex help_line(R"( {30}\S.*)");
  std::string line;
  // The heading fits neither pattern, so it is read before the loop.
  std::getline(lines, line);  // "Usage of ..."
  int options = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    const bool is_option = std::regex_match(line, option_line);
    EXPECT_TRUE(is_option || std::regex_match(line, help_line)) << line;
    // Adds 1 for an option line and 0 for a continuation line.
    options += is_option;
  }
  // Without this an empty usage would pass, as the loop would have nothing to check.
  EXPECT_GT(options, 20);
}

}  // namespace
}  // namespace quadrel::server
