#include "cmd/quadrel/title_backdrop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;

// The name in block letters fills the 34 columns of its view, above the version line.
TEST_F(TitleFixture, NameAndVersionHeader) {
  clk->Advance(std::chrono::milliseconds(20));
  Pump();
  std::vector<std::string> rows;
  for (int y = 0; y < 5; ++y) {
    std::string row;
    for (int x = 23; x < 57; ++x) row += screen->GetContent(x, y).cluster;
    rows.push_back(row);
  }
  const std::vector<std::string> header = {
      " ▄▄   ▄ ▄   ▄   ▄▄   ▄▄   ▄▄▄  ▄  ", "▄  ▄  ▄ ▄  ▄▄▄  ▄ ▄  ▄▄▀  ▄▄   ▄  ",
      "▀▄▀▄  ▄▄▄  ▄ ▄  ▄▄▀  ▄ ▄  ▄▄▄  ▄▄▄", "                           v0.1.6 ",
      "                                  ",
  };
  EXPECT_EQ(rows, header) << screen->ToString();
}

}  // namespace
}  // namespace quadrel::client
