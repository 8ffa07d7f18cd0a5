#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/quadrel/client_e2e.h"
#include "cmd/quadrel/layout.h"

// The game screen at the commonest terminal size, in a real terminal: what is typed in the
// chat row shows, the line sent shows among the messages, the help and the pause of a
// practice game played alone come and go.

namespace quadrel::client {
namespace {

using namespace testing;

std::vector<std::string> CapturedRows(const std::string& capture) {
  std::vector<std::string> rows;
  std::istringstream in(capture);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

std::string RowAt(const std::string& capture, int y) {
  const auto rows = CapturedRows(capture);
  return y >= 0 && static_cast<std::size_t>(y) < rows.size() ? rows[static_cast<std::size_t>(y)]
                                                             : std::string();
}

TEST(LayoutEndToEnd, ChatHelpAndPauseAtEightyByTwentyFour) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxSession t;
  t.Start("solo", {QUADREL_CLIENT_BINARY}, 80, 24);
  ASSERT_TRUE(t.WaitForText("solo", "Practice")) << t.Capture("solo");
  t.Keys("solo", "Down Enter");
  const Layout l = ComputeLayout(80, 24, 0);
  const int chat_y = l.top_margin + l.playfield_rows;
  const int log_y = chat_y + l.chat_rows;
  bool ok = false;
  std::string screen = t.WaitFor(
      "solo",
      [&](const std::string& s) {
        return RowAt(s, chat_y).find("> Press Enter to chat") != std::string::npos;
      },
      &ok);
  ASSERT_TRUE(ok) << "the chat row under the playfield:\n" << screen;

  // Typed text shows in the chat row as it is typed.
  t.Keys("solo", "Enter");
  t.Keys("solo", "hello at 80x24", true);
  screen = t.WaitFor(
      "solo", [&](const std::string& s) { return RowAt(s, chat_y).find("> hello at 80x24") == 2; },
      &ok);
  ASSERT_TRUE(ok) << "what is typed, in the chat row:\n" << screen;
  // Sent, it comes back from the practice server as a message line below.
  t.Keys("solo", "Enter");
  screen = t.WaitFor(
      "solo",
      [&](const std::string& s) {
        for (int y = log_y; y < 24; ++y)
          if (RowAt(s, y).find("hello at 80x24") != std::string::npos) return true;
        return false;
      },
      &ok);
  ASSERT_TRUE(ok) << "the line among the messages:\n" << screen;
  EXPECT_EQ(RowAt(screen, chat_y).find(">"), 2u) << "the chat row stays, emptied:\n" << screen;

  // The help lists the keys as bound, and Escape closes it without opening the menu.
  t.Keys("solo", "F1");
  ASSERT_TRUE(t.WaitForText("solo", "Move Left   Left, h, H")) << t.Capture("solo");
  t.Keys("solo", "Escape");
  screen = t.WaitFor(
      "solo", [](const std::string& s) { return s.find("Move Left") == std::string::npos; }, &ok);
  ASSERT_TRUE(ok) << "the help closed:\n" << screen;
  EXPECT_EQ(screen.find("Resume"), std::string::npos) << screen;

  // P pauses the practice game and P resumes it.
  t.Keys("solo", "p");
  ASSERT_TRUE(t.WaitForText("solo", "P resumes")) << t.Capture("solo");
  t.Keys("solo", "p");
  screen = t.WaitFor(
      "solo", [](const std::string& s) { return s.find("Paused") == std::string::npos; }, &ok);
  ASSERT_TRUE(ok) << "resumed:\n" << screen;

  t.Keys("solo", "Escape");
  ASSERT_TRUE(t.WaitForText("solo", "Resume")) << t.Capture("solo");
  t.Keys("solo", "Down Down Down Enter");  // Quit, after Leave game and Settings
  EXPECT_TRUE(t.WaitForText("solo", "EXIT 0")) << t.Capture("solo");
}

}  // namespace
}  // namespace quadrel::client
