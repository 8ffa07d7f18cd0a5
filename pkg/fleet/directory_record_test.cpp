/*
 * Checks the record format from both sides: what EncodeRecord writes must come back equal, and
 * hand-written JSON shows what DecodeRecord refuses. The cases separate faults that lose the whole
 * record (syntax, instance, address, draining flag, size) from faults that lose one game entry.
 */
#include "pkg/fleet/directory_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quadrel::fleet {
namespace {

// The three games cover the members that are left out when zero, a closed game with both limits,
// and a practice game. The names are ones that cleaning leaves alone; otherwise the comparison
// would fail.
TEST(DirectoryRecord, RoundTrip) {
  InstanceRecord r{
      .instance = "q-1",
      .address = "10.0.0.7:1985",
      .draining = true,
      .games = {
          {.listing = {.ID = 7, .Name = "No speed limit", .Players = 2}},
          {.listing = {.ID = 9, .Name = "mine", .MaxPlayers = 4, .SpeedLimit = 40}, .open = false},
          {.listing = {.ID = 12, .Name = "practice", .Players = 1}, .practice = true}}};
  auto back = DecodeRecord(EncodeRecord(r));
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(*back, r);
}

// The last row has a usable instance and address, and is still refused whole because its draining
// flag is a string.
TEST(DirectoryRecord, RefusesRecordsWithoutAUsableInstanceOrAddress) {
  const char* bad[] = {
      "",
      "[]",
      "nul",
      "{\"i\":\"q-1\"}",
      "{\"a\":\"h:1\"}",
      "{\"i\":\"\",\"a\":\"h:1\"}",
      "{\"i\":\"has space\",\"a\":\"h:1\"}",
      "{\"i\":\"q\\nforged\",\"a\":\"h:1\"}",
      "{\"i\":7,\"a\":\"h:1\"}",
      "{\"i\":\"q-1\",\"a\":\"\"}",
      "{\"i\":\"q-1\",\"a\":\"h:1\\u001b[2J\"}",
      "{\"i\":\"q-1\",\"a\":[\"h:1\"]}",
      "{\"i\":\"q-1\",\"a\":\"h:1\",\"d\":\"yes\"}",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeRecord(text).has_value()) << text;
}

TEST(DirectoryRecord, RefusesRecordsPastTheLimits) {
  // 129 is one byte past the default of 128, and 257 below is one past 256. Both strings use
  // allowed characters, so only the length can be the cause.
  InstanceRecord r{.instance = std::string(129, 'a'), .address = "h:1"};
  EXPECT_FALSE(DecodeRecord(EncodeRecord(r)).has_value());
  r.instance = "q-1";
  r.address = std::string(257, 'h');
  EXPECT_FALSE(DecodeRecord(EncodeRecord(r)).has_value());
  r.address = "h:1";
  for (int i = 1; i <= 100; ++i) r.games.push_back({.listing = {.ID = i, .Name = "g"}});
  std::string text = EncodeRecord(r);
  // The two limits act differently: one byte too many refuses the record, while too many games
  // just shortens the list, here from 100 to 10.
  EXPECT_FALSE(DecodeRecord(text, {.max_bytes = text.size() - 1}).has_value());
  auto capped = DecodeRecord(text, {.max_games = 10});
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->games.size(), 10u);
}

TEST(DirectoryRecord, SkipsGamesWithABadFieldAndCleansTheRest) {
  struct Case {
    std::string game;
    // Empty when the entry must be skipped.
    std::optional<FleetGame> want;
  };
  const Case cases[] = {
      {R"({"ID":5,"n":"ok","p":3,"pl":4,"sl":40})",
       FleetGame{
           .listing = {.ID = 5, .Name = "ok", .Players = 3, .MaxPlayers = 4, .SpeedLimit = 40}}},
      {R"({"ID":0,"n":"zero id"})", std::nullopt},
      {R"({"ID":-3,"n":"negative id"})", std::nullopt},
      {R"({"ID":2147483648,"n":"id past int32"})", std::nullopt},
      {R"({"ID":18446744073709551615,"n":"huge"})", std::nullopt},
      {R"({"ID":5.5,"n":"fraction"})", std::nullopt},
      {R"({"ID":"5","n":"text id"})", std::nullopt},
      {R"({"ID":5})", std::nullopt},
      {R"({"ID":5,"n":7})", std::nullopt},
      {R"({"ID":5,"n":"x","p":-1})", std::nullopt},
      {R"({"ID":5,"n":"x","pl":1000})", std::nullopt},
      {R"({"ID":5,"n":"x","sl":-2})", std::nullopt},
      {R"({"ID":5,"n":"x","c":1})", std::nullopt},
      {R"({"ID":5,"n":"x","lo":"no"})", std::nullopt},
      {R"("not an object")", std::nullopt},
      // Names are cleaned as the server cleans a new game's name.
      {R"({"ID":6,"n":"  a\u001b[31mb  "})", FleetGame{.listing = {.ID = 6, .Name = "a[31mb"}}},
      {R"({"ID":6,"n":""})", FleetGame{.listing = {.ID = 6, .Name = "quadrel"}}},
      {R"({"ID":6,"n":"x","c":true,"lo":true})",
       FleetGame{.listing = {.ID = 6, .Name = "x"}, .open = false, .practice = true}},
  };
  for (const auto& c : cases) {
    // Wraps the entry in a record that is otherwise valid, so the outcome depends on the game
    // alone.
    std::string text = R"({"i":"q-1","a":"h:1","g":[)" + c.game + "]}";
    auto r = DecodeRecord(text);
    // Must hold for the bad entries too: a bad game never makes the record fail.
    ASSERT_TRUE(r.has_value()) << c.game << ": " << r.error().What();
    if (c.want) {
      ASSERT_EQ(r->games.size(), 1u) << c.game;
      EXPECT_EQ(r->games[0], *c.want) << c.game;
    } else {
      EXPECT_TRUE(r->games.empty()) << c.game;
    }
  }
}

}  // namespace
}  // namespace quadrel::fleet
