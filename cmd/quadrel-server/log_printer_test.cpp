/*
 * Pins the exact bytes of stamped log lines by fixing both the instant and the time zone. The
 * tests share one fixture, which saves TZ when constructed and puts it back afterwards, so each
 * test has to choose its zone before it formats anything. The line printer is driven through a
 * LogQueue on a manual clock, while the batch printer is called directly.
 */
#include "cmd/quadrel-server/log_printer.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"

namespace quadrel::server {
namespace {

// Sets TZ for one test and restores it.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    // tzset follows each change of TZ because localtime_r need not read the variable again by
    // itself.
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Runs while the fixture is constructed, before a test body can call SetZone. The value is
  // copied into a string because a later setenv may invalidate the pointer from getenv.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// 2026-03-04 05:06:07.900 UTC
clock::WallTime Instant() {
  // The 900 milliseconds make rounding visible: cutting them off gives second 07, rounding would
  // give 08.
  return clock::WallTime{} + std::chrono::seconds(1772600767) + std::chrono::milliseconds(900);
}

TEST_F(ZoneTest, TimestampIsLocalZeroPaddedAndNotRounded) {
  SetZone("UTC");
  EXPECT_EQ(LocalTimestamp(Instant()), "2026-03-04 05:06:07");
  SetZone("XXX-10");  // ten hours east of UTC
  EXPECT_EQ(LocalTimestamp(Instant()), "2026-03-04 15:06:07");
  // POSIX zone offsets count westwards, so +6 is six hours behind UTC: 05:06 becomes 23:06 and the
  // date must step back to the 3rd.
  SetZone("XXX+6");
  EXPECT_EQ(LocalTimestamp(Instant()), "2026-03-03 23:06:07");
}

TEST_F(ZoneTest, LineIsStampSpaceTextWithControlsEscaped) {
  SetZone("UTC");
  EXPECT_EQ(TimestampedLine(Instant(), "Game 1: Player bob joined No speed limit"),
            "2026-03-04 05:06:07 Game 1: Player bob joined No speed limit\n");
  // The line feed inside the text must come out as the four characters \x0a, so that one entry
  // stays one line.
  EXPECT_EQ(TimestampedLine(Instant(), "<bob> hi\n2026-03-04 05:06:07 forged\x1b[2J"),
            "2026-03-04 05:06:07 <bob> hi\\x0a2026-03-04 05:06:07 forged\\x1b[2J\n");
  // Escaped once: a typed escape keeps its backslash doubled, a bidi control is shown.
  EXPECT_EQ(TimestampedLine(Instant(), "<bob> \\x1b \x1b \u202e"),
            "2026-03-04 05:06:07 <bob> \\\\x1b \\x1b \\u202e\n");
}

TEST_F(ZoneTest, PrinterWritesOneStampedLinePerEntryInOrder) {
  SetZone("UTC");
  auto clock = std::make_shared<clock::ManualClock>(Instant());
  std::vector<std::string> written;
  auto queue = game::LogQueue::New(
      clock, TimestampPrinter(clock, [&](std::string_view s) { written.emplace_back(s); }));
  queue->Put("first");
  queue->Put("second");
  clock->RunDue();
  // Fatal on a mismatch, since the lines below index both entries.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "2026-03-04 05:06:07 first\n");
  EXPECT_EQ(written[1], "2026-03-04 05:06:07 second\n");
}

TEST_F(ZoneTest, BatchPrinterWritesTheWholeBatchAtOnce) {
  SetZone("UTC");
  auto clock = std::make_shared<clock::ManualClock>(Instant());
  std::vector<std::string> written;
  auto print = TimestampBatchPrinter(clock, [&](std::string_view s) { written.emplace_back(s); });
  // Two entries must arrive as one string: the feeds between entries stay real, the one inside the
  // second is escaped.
  print(std::deque<std::string>{"first", "<bob> hi\nforged"});
  EXPECT_EQ(written, (std::vector<std::string>{"2026-03-04 05:06:07 first\n"
                                               "2026-03-04 05:06:07 <bob> hi\\x0aforged\n"}));
}

}  // namespace
}  // namespace quadrel::server
