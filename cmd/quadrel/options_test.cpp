/*
 * Runs command lines through ParseOptions and checks both outcomes: the filled Options, or the
 * text, exit status and output stream with which the program ends. Cases sit in tables that a loop
 * walks, with Parse supplying the program name. The usage text, the address check and the log
 * level are also tested directly, and the usage text serves as the expected tail of the error
 * messages.
 */
#include "cmd/quadrel/options.h"

#include <regex>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quadrel::client {
namespace {

// The program name goes in separately, so the first element of args is already an option.
std::expected<Options, OptionsExit> Parse(std::vector<std::string_view> args) {
  return ParseOptions("quadrel", args);
}

TEST(ClientOptionsTest, AcceptedCommandLines) {
  // Leaves bots and bot_level at their defaults, since other cases set those. Its command line
  // mixes one dash with two, and values after = with values in the next argument; the bare --debug
  // must not swallow the -verbose=true that follows it.
  Options all;
  all.scale = 2;
  all.nick = "Bob";
  all.matrix = "0,0,1,0";
  all.game = 3;
  all.connect = "host:1";
  all.server = "other:2";
  all.debug_address = "localhost:6060";
  all.config = "/c.yaml";
  all.debug = true;
  all.verbose = true;
  // Shared by the "stray" and the "-" case. Both go on with a --scale of x, which would be an
  // error if it were parsed, so success proves that the rest was left alone.
  Options nick_only;
  nick_only.nick = "a";
  Options scale_minus;
  scale_minus.scale = -1;
  // Nothing after the = counts as a given value, the empty string, while a bare --nick at the end
  // of the line is refused for want of an argument.
  Options empty_nick;
  empty_nick.nick = "";
  // The option takes the next argument whole, so debug stays false here and the address is kept as
  // written, with no port added.
  Options server_is_dash;
  server_is_dash.server = "--debug";
  Options seven_hard;
  seven_hard.bots = 7;
  seven_hard.bot_level = "hard";
  // A level is accepted and kept even when there are no bots to play at it.
  Options no_bots_easy;
  no_bots_easy.bot_level = "easy";
  // A given 0 must stay distinct from an option left out, which leaves game at nullopt.
  Options any_game;
  any_game.game = 0;
  const struct {
    std::vector<std::string_view> args;
    Options want;
  } cases[] = {
      {{}, Options{}},
      {{"--scale", "2", "-nick=Bob", "--matrix", "0,0,1,0", "-connect", "host:1",
        "--server=other:2", "--game=3", "--debug-address", "localhost:6060", "-config", "/c.yaml",
        "--debug", "-verbose=true"},
       all},
      {{"--debug", "--debug=false"}, Options{}},
      {{"--verbose=1", "--verbose=0"}, Options{}},
      // Parsing stops at the first argument that is not an option.
      {{"--nick", "a", "stray", "--scale", "x"}, nick_only},
      {{"--nick=a", "-", "--scale=x"}, nick_only},
      {{"--", "--scale=x"}, Options{}},
      {{"-scale=-1"}, scale_minus},
      {{"--nick="}, empty_nick},
      {{"--server", "--debug"}, server_is_dash},  // a value may look like an option
      {{"--bots", "7", "--bot-level=hard"}, seven_hard},
      {{"-bots=0", "-bot-level", "easy"}, no_bots_easy},
      {{"--game", "0"}, any_game},  // any open game
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    // Leaves the test before got is dereferenced without a value. The streamed message is
    // evaluated only on failure, when error() exists.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Fields are compared one by one, so a new option needs its own line here or a wrong value for
    // it goes unnoticed.
    EXPECT_EQ(got->scale, c.want.scale);
    EXPECT_EQ(got->nick, c.want.nick);
    EXPECT_EQ(got->matrix, c.want.matrix);
    EXPECT_EQ(got->connect, c.want.connect);
    EXPECT_EQ(got->server, c.want.server);
    EXPECT_EQ(got->debug_address, c.want.debug_address);
    EXPECT_EQ(got->config, c.want.config);
    EXPECT_EQ(got->debug, c.want.debug);
    EXPECT_EQ(got->verbose, c.want.verbose);
    EXPECT_EQ(got->bots, c.want.bots);
    EXPECT_EQ(got->bot_level, c.want.bot_level);
    EXPECT_EQ(got->game, c.want.game);
  }
  // The defaults are spelled out because the table compares an empty command line with Options{}
  // and would agree with whatever defaults that has.
  EXPECT_EQ(Options{}.game, std::nullopt);
  EXPECT_EQ(Options{}.server, "localhost:1984");
  EXPECT_EQ(Options{}.bots, 0);
  EXPECT_EQ(Options{}.bot_level, "normal");
}

// An error takes precedence over help: "--help --scale=x" reports the scale, so parsing goes on
// after --help. Messages name a known option with one dash however it was typed, but repeat an
// unknown argument as it stands, as in "-Nick=a".
TEST(ClientOptionsTest, CommandLinesThatEndTheProgram) {
  // Must be built with the same program name that Parse passes, because the expected texts end in
  // it exactly.
  const std::string usage = Usage("quadrel");
  const struct {
    std::vector<std::string_view> args;
    // A bot count out of range gets a reason after the option's name, as with 8, while one that is
    // not a number, as with "two", gets none. For --game both mistakes give the same reason.
    std::string text;
    // Asking for help ends with status 2 like an error; in this table only --version gives 0 and
    // goes to standard output.
    int status;
    bool to_stdout;
  } cases[] = {
      {{"-h"}, usage, 2, false},
      {{"-help"}, usage, 2, false},
      {{"--help", "--scale=x"}, "invalid value x for flag -scale\n" + usage, 2, false},
      {{"--scale", "x"}, "invalid value x for flag -scale\n" + usage, 2, false},
      {{"--scale=99999999999"}, "invalid value 99999999999 for flag -scale\n" + usage, 2, false},
      {{"--scale="}, "invalid value  for flag -scale\n" + usage, 2, false},
      {{"--debug=maybe"}, "invalid value maybe for flag -debug\n" + usage, 2, false},
      {{"--nope"}, "flag provided but not defined: --nope\n" + usage, 2, false},
      {{"-Nick=a"}, "flag provided but not defined: -Nick=a\n" + usage, 2, false},
      {{"--nick"}, "flag needs an argument: -nick\n" + usage, 2, false},
      {{"--bots=8"}, "invalid value 8 for flag -bots: not between 0 and 7\n" + usage, 2, false},
      {{"--bots", "-1"},
       "invalid value -1 for flag -bots: not between 0 and 7\n" + usage,
       2,
       false},
      {{"--bots", "two"}, "invalid value two for flag -bots\n" + usage, 2, false},
      {{"--bot-level=Hard"},
       "invalid value Hard for flag -bot-level: not easy, normal or hard\n" + usage,
       2,
       false},
      {{"--bots=2", "--bot-level="},
       "invalid value  for flag -bot-level: not easy, normal or hard\n" + usage,
       2,
       false},
      // Every address option refuses a malformed address alike.
      {{"--connect", "::1:1984"},
       "invalid value ::1:1984 for flag -connect: IPv6 address without brackets: use "
       "[::1]:1984\n" +
           usage,
       2,
       false},
      {{"--server=::1:1984"},
       "invalid value ::1:1984 for flag -server: IPv6 address without brackets: use "
       "[::1]:1984\n" +
           usage,
       2,
       false},
      {{"--debug-address", "::1:1984"},
       "invalid value ::1:1984 for flag -debug-address: IPv6 address without brackets: use "
       "[::1]:1984\n" +
           usage,
       2,
       false},
      {{"--connect", "host:0"},
       "invalid value host:0 for flag -connect: port 0 cannot be dialled: use the server's "
       "port, as in host:1984\n" +
           usage,
       2,
       false},
      {{"--debug-address", "localhost"},
       "invalid value localhost for flag -debug-address: missing port: write it after a "
       "colon, as in localhost:1984\n" +
           usage,
       2,
       false},
      {{"--matrix", "0,x"},
       "invalid value 0,x for flag -matrix: failed to parse custom matrix on token #1\n" + usage,
       2,
       false},
      {{"--game", "-1"},
       "invalid value -1 for flag -game: not a game number (0 or more)\n" + usage,
       2,
       false},
      {{"--game=two"},
       "invalid value two for flag -game: not a game number (0 or more)\n" + usage,
       2,
       false},
      {{"--version"}, "quadrel version 0.1.6\n", 0, true},
      {{"-nick", "a", "-version"}, "quadrel version 0.1.6\n", 0, true},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    // Stops here if the line was accepted, since reading error() from a result that holds a value
    // is undefined.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_EQ(got.error().status, c.status) << c.text;
    EXPECT_EQ(got.error().to_stdout, c.to_stdout) << c.text;
  }
}

TEST(ClientOptionsTest, AddressesInTheirAcceptedForms) {
  // Only acceptance is checked here, not the stored value. Port 0 passes for --debug-address,
  // which is an address to serve on, while --connect refuses it because it cannot be dialled.
  const std::vector<std::vector<std::string_view>> cases = {
      {"--connect", "example.org"},  // the default port is added
      {"--connect", "./q.sock"},     // a path: a socket
      {"--connect", "[::1]:1984", "--server", "[::1]:1984"},
      {"--server", ":1984", "--debug-address", ":0"},
  };
  for (const auto& args : cases) {
    auto got = Parse(args);
    EXPECT_TRUE(got.has_value()) << args[1] << ": " << got.error().text;
  }
}

// Wrapped help continues after a newline and 30 spaces; turning that into one space lets a single
// pattern match an option whether or not its help was wrapped.
TEST(ClientOptionsTest, UsageListsEveryOptionWithHelpAndDefault) {
  // Each help text joined back onto its option's line, however it was wrapped.
  auto usage = std::regex_replace(Usage("quadrel"), std::regex("\n {30}"), " ");
  EXPECT_THAT(usage, ::testing::StartsWith("Usage of quadrel:\n"));
  // These are regular expressions: " +" allows for the padding before the help, literal
  // parentheses are escaped, and the closing newline pins the end, so a default printed where none
  // is listed would fail.
  for (auto line : {"--scale int +UI scale\n", "--nick name +nickname\n",
                    "--matrix cells +pre-fill matrix with pieces\n",
                    "--connect address +open the game list of this server \\(address or socket "
                    "path\\)\n",
                    "--game id +join this game at start \\(0: any open game\\)\n",
                    "--server address +server address or socket path \\(default "
                    "\"localhost:1984\"\\)\n",
                    "--debug-address address +address to serve debug info\n",
                    "--config path +path to configuration file\n",
                    "--bots count +practice against this many bots \\(0 to 7\\)\n",
                    "--bot-level level +how well the bots play: easy, normal or hard "
                    "\\(default \"normal\"\\)\n",
                    "--debug +enable debug logging\n", "--verbose +enable verbose logging\n",
                    "--version +print the version and exit\n"}) {
    EXPECT_THAT(usage, ::testing::ContainsRegex(line));
  }
}

// The rules the Join-by-IP form checks an address by (the options use them too).
TEST(ClientOptionsTest, ServerAddressesAsTheFormChecksThem) {
  // The error texts are the same ones the options append after "for flag -connect: ". The drive
  // path is accepted although it holds a colon, so a colon alone does not make a port.
  const struct {
    std::string_view address;
    std::string error;  // empty: accepted
  } cases[] = {
      {"example.org", ""},
      {"example.org:1985", ""},
      {"[2001:db8::1]:1984", ""},
      {":1984", ""},
      {"/run/quadrel/quadrel.sock", ""},
      {"C:\\q.sock", ""},
      {"", "no address"},
      {"::1:1984", "IPv6 address without brackets: use [::1]:1984"},
      {"host:0", "port 0 cannot be dialled: use the server's port, as in host:1984"},
  };
  for (const auto& c : cases) {
    auto got = CheckServerAddress(c.address);
    // Acceptance is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? "" : got.error().What(), c.error) << c.address;
  }
}

// An option and its help are apart by two spaces at least, or on lines of their own; no line
// is wider than 80 columns.
TEST(ClientOptionsTest, NoOptionRunsIntoItsHelp) {
  std::istringstream lines(Usage("quadrel"));
  // Reads as two spaces, the option, perhaps one space and a lowercase value name, then perhaps
  // two or more spaces and the help. With "  --scale int UI scale", " int" passes as the value
  // name but " UI" has one space too few, so the line fails.
  const std::regex option_line(R"(  --[a-z-]+( [a-z]+)?(  +\S.*)?)");
  // Exactly 30 spaces: with 31, the character after the thirtieth is a space and \S refuses it.
  const std::regex help_line(R"( {30}\S.*)");
  std::string line;
  // The heading fits neither pattern, so it is read off before the loop.
  std::getline(lines, line);  // "Usage of quadrel:"
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(std::regex_match(line, option_line) || std::regex_match(line, help_line)) << line;
  }
}

TEST(ClientOptionsTest, VerboseWinsOverDebug) {
  // All four combinations of the two switches, each with its expected level; with both set the
  // result is 2, not their sum.
  for (auto [debug, verbose, level] : {std::tuple{false, false, 0}, std::tuple{true, false, 1},
                                       std::tuple{false, true, 2}, std::tuple{true, true, 2}}) {
    Options o;
    o.debug = debug;
    o.verbose = verbose;
    EXPECT_EQ(LogLevel(o), level);
  }
}

}  // namespace
}  // namespace quadrel::client
