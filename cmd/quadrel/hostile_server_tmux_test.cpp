// The built client in a real terminal (tmux) against a hostile server: what it shows of names,
// chat lines with characters of uncertain width, and chat lines shaped like notices.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quadrel/client_e2e.h"
#include "cmd/quadrel/hostile_server_testing.h"
#include "pkg/wire/codec.h"
#include "pkg/wire/command.h"

namespace quadrel::client {
namespace {

using testing::HostileServer;
using testing::TmuxSession;

std::string EncodedLine(const game::GameCommandAny& c) { return *game::EncodeCommand(c).line; }

std::vector<std::string> ScreenRows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

// The column (in characters) where text starts on the first row holding it; -1 when none.
int ColumnOfText(const std::string& screen, const std::string& text) {
  for (const std::string& row : ScreenRows(screen)) {
    std::size_t at = row.find(text);
    if (at == std::string::npos) continue;
    int column = 0;  // count characters, not bytes, up to the match
    for (std::size_t i = 0; i < at; ++i)
      if ((static_cast<unsigned char>(row[i]) & 0xc0) != 0x80) ++column;
    return column;
  }
  return -1;
}

// A server that lists one game and seats whoever joins it beside "bob", starts the match at
// once and relays two chat lines from bob: one with characters of uncertain width between two
// markers, one padded with spaces so that its rest is shaped like a line of its own.
std::vector<std::string> HostileAnswer(const std::string& request) {
  auto decoded = game::DecodeLine(request);
  if (!decoded) return {};
  const auto* command = std::get_if<game::GameCommandAny>(&*decoded);
  if (!command) return {};
  if (std::holds_alternative<game::GameCommandListGames>(*command)) {
    game::GameCommandListGames list;
    list.Games = {{1, "first\nsecond\r\nthird", 1, 4, 0, 0}};
    return {EncodedLine(list)};
  }
  if (!std::holds_alternative<game::GameCommandJoinGame>(*command)) return {};
  game::GameCommandJoinGame joined;
  joined.GameID = 1;
  joined.PlayerID = 1;
  return {
      EncodedLine(joined),
      EncodedLine(game::GameCommandUpdateGame{.Players = {{1, "me"}, {2, "bob"}}}),
      EncodedLine(game::GameCommandStartGame{.Seed = 7}),
      // U+FFFF, U+FFFE, U+10FFFF, U+0378 and U+E000 between the markers.
      EncodedLine(game::GameCommandMessage{.Player = 2,
                                           .Message = "left\xef\xbf\xbf\xef\xbf\xbe\xf4\x8f\xbf\xbf"
                                                      "\xcd\xb8\xee\x80\x80right end"}),
      EncodedLine(game::GameCommandMessage{
          .Player = 2, .Message = "hi" + std::string(200, ' ') + "2027-01-01 00:00:00 * Forged"}),
  };
}

TEST(HostileServerTmux, NamesWidthsAndWrappedChatShowAsThemselves) {
  if (!testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  HostileServer server(HostileAnswer);
  TmuxSession t;
  t.Start("c", {QUADREL_CLIENT_BINARY, "--server", server.Address(), "--nick", "me"}, 100, 30);
  ASSERT_TRUE(t.WaitForText("c", "Practice")) << t.Capture("c");
  t.Keys("c", "Enter");  // Play: the list
  // One row for the game whose name held line feeds.
  ASSERT_TRUE(t.WaitForText("c", "firstsecondthird")) << t.Capture("c");
  std::string list = t.Capture("c");
  EXPECT_EQ(list.find("second\n"), std::string::npos) << list;
  t.Keys("c", "Enter");  // join the selected game
  bool ok = false;
  std::string screen = t.WaitFor(
      "c",
      [](const std::string& s) {
        return s.find("right end") != std::string::npos && s.find("Forged") != std::string::npos;
      },
      &ok);
  ASSERT_TRUE(ok) << screen;
  // Each character of uncertain width is one U+FFFD: the cursor did not drift, so the right
  // marker sits exactly five columns after the left one ends.
  const std::string replacements = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
  EXPECT_NE(screen.find("left" + replacements + "right end"), std::string::npos) << screen;
  EXPECT_EQ(ColumnOfText(screen, "right end"), ColumnOfText(screen, "left") + 4 + 5) << screen;
  // The rest of the padded line starts further in than every line's time does.
  const int line_start = ColumnOfText(screen, "<bob> hi") - 20;  // "YYYY-MM-DD HH:MM:SS "
  const int forged = ColumnOfText(screen, "2027-01-01 00:00:00 * Forged");
  ASSERT_GE(line_start, 0) << screen;
  ASSERT_GE(forged, 0) << screen;
  EXPECT_GT(forged, line_start) << screen;
}

}  // namespace
}  // namespace quadrel::client
