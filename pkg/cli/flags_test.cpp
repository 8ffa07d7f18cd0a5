/*
 * Pins the exact usage text for options of all three kinds, with lengths chosen to fall on either
 * side of the column limits.
 */
#include "pkg/cli/flags.h"

#include <gtest/gtest.h>

namespace quadrel::cli {
namespace {

TEST(FlagSetUsageTest, OptionsNeverRunIntoTheirHelp) {
  std::string address = "localhost:1984";
  std::string empty;
  // The empty string, the zero and the false switch below add no "(default ...)" to their help,
  // unlike the address and the count.
  int count = 16;
  int zero = 0;
  bool on = false;
  FlagSet flags;
  // The two "exactly" names straddle the limit: four characters of indent and dashes, 22 of name
  // and " x" make 28, which leaves two spaces before column 30; 23 make 29, so that help drops
  // below.
  flags.Text("server", "address", "server address", &address)
      .Int("connections-per-address", "number", "most connections from one address", &count)
      .Text("exactly-twenty-two-chr", "x", "fits with two spaces", &empty)
      .Text("exactly-twenty-three-ch", "x", "goes below", &empty)
      .Int("wrapped", "n",
           "a help text long enough that it cannot stand on one line beside its option and "
           "is broken at spaces",
           &zero)
      .Text("path", "p",
            "one word too long for a line: /a/very/long/path/that/is/longer/than/fifty", &empty)
      .Switch("debug", "enable debug logging", &on);
  // Help lines hold 50 characters: the second line of "wrapped" fills all 50, while "one" would
  // have brought its first to 51.
  EXPECT_EQ(flags.Usage("prog"),
            "Usage of prog:\n"
            "  --server address            server address (default \"localhost:1984\")\n"
            "  --connections-per-address number\n"
            "                              most connections from one address (default 16)\n"
            "  --exactly-twenty-two-chr x  fits with two spaces\n"
            "  --exactly-twenty-three-ch x\n"
            "                              goes below\n"
            "  --wrapped n                 a help text long enough that it cannot stand on\n"
            "                              one line beside its option and is broken at spaces\n"
            "  --path p                    one word too long for a line:\n"
            "                              /a/very/long/path/that/is/longer/than/fifty\n"
            "  --debug                     enable debug logging\n");
}

}  // namespace
}  // namespace quadrel::cli
