#include "cmd/quadrel/fault.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"

namespace quadrel::client {
namespace {

[[noreturn]] void FaultInNoexcept(const std::string& marker) noexcept {
  InstallFaultCatcher();
  static ClientState state;
  SetFaultContext(&state, [marker]() -> std::expected<void, Error> {
    std::ofstream(marker) << "saved";
    return {};
  });
  std::vector<int> cells(3);
  // An index outside the list, as a fault in the join loop would be.
  std::fprintf(stderr, "%d", cells.at(7));
  std::abort();
}

TEST(FaultCatcherDeathTest, PrintsTheTraceAndThePanicAfterSavingThenExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's directory
  game::testing::TempDir dir;
  const std::string marker = dir.Path("saved");
  EXPECT_EXIT(
      FaultInNoexcept(marker), ::testing::ExitedWithCode(1),
      "\n\n(.|\n)*\\[0x[0-9a-f]+\\](.|\n)*\n\n\ncaught panic: std::out_of_range: "
      "vector::_M_range_check: __n \\(which is 7\\) >= this->size\\(\\) \\(which is 3\\)\n$");
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the configuration was saved first";
}

}  // namespace
}  // namespace quadrel::client
