/*
 * Checks the exact log text of one sample per event kind, the escaping of texts, and which names
 * count as actions.
 */
#include "pkg/event/event.h"

#include <gtest/gtest.h>

#include "pkg/event/action.h"

namespace quadrel::event {
namespace {

TEST(EventTest, TextFormNamesKindAndFields) {
  struct Case {
    AnyEvent event;
    std::string want;
  };
  const Case cases[] = {
      {Event{7, "hi"}, R"(Event{Player:7 Message:"hi"})"},
      {MessageEvent{{}, "hello"}, R"(MessageEvent{Player:0 Message:"" Text:"hello"})"},
      {NicknameEvent{{}, "Bob"}, R"(NicknameEvent{Player:0 Message:"" Nickname:"Bob"})"},
      {ScoreEvent{{2, ""}, -5}, R"(ScoreEvent{Player:2 Message:"" Score:-5})"},
      {SendGarbageEvent{{}, 3}, R"(SendGarbageEvent{Player:0 Message:"" Lines:3})"},
      {GameOverEvent{}, R"(GameOverEvent{Player:0 Message:""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(c.event), c.want);
  }
}

TEST(EventTest, TextFormEscapesControlCharacters) {
  // A peer's chat line must not be able to start a new log line or send escapes.
  AnyEvent e = MessageEvent{{}, "a\nb\x1b[2J\"\\"};
  // In the raw string the escapes are plain characters: a newline byte must come out as a
  // backslash and an n.
  EXPECT_EQ(ToString(e), R"(MessageEvent{Player:0 Message:"" Text:"a\nb\x1b[2J\"\\"})");
}

TEST(GameActionTest, AcceptsExactlyTheNamedActions) {
  for (auto a : GameActions) {
    EXPECT_TRUE(IsGameAction(a)) << a;
  }
  // Wrong case, a trailing space or newline, part of a name and the empty text must fail, as the
  // match is exact.
  for (const char* bad : {"", "Rotate-cw", "rotate-cw ", "drop", "nick\n"}) {
    EXPECT_FALSE(IsGameAction(bad)) << bad;
  }
}

}  // namespace
}  // namespace quadrel::event
