/*
 * Drives the client side of a game on a clock moved by hand and checks what it logs, draws, sends
 * and keeps in its playfields. The first fixture feeds commands straight into a game and collects
 * the output through callbacks. The second runs a join or a watch on one end of a connection pair
 * while the test writes the server's answers into the other. Much of the work is queued on the
 * clock, so tests call RunDue or Advance before looking at its effect. A test that holds both
 * kinds of lock takes the game's before a playfield's, and releases them before passing in further
 * commands.
 */
#include "pkg/game/game.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/event/action.h"
#include "pkg/game/game_testing.h"
#include "pkg/game/received_frames.h"
#include "pkg/mino/matrix.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using testing::All;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Gives the instant as a whole count of nanoseconds, whatever tick the wall clock uses. The ping
// test needs exactly this number, because a ping carries it as text after a one-letter prefix.
std::int64_t Nanos(clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A client-side game whose commands to the server are collected, with local player 2
// ("alice") and opponents 1 ("bob") and 3 ("carol"), its first match started.
class ClientGameTest : public ::testing::Test {
 protected:
  // The order matters: the local number is set before the roster arrives, and the roster before
  // Start, because a player who is first named while a match runs only watches it.
  void SetUp() override {
    auto g = NewGame(
        4, [this](const GameCommandAny& c) { out_.push_back(c); }, log_.Sink(),
        [this](event::DrawObject d) { draws_.push_back(d); }, clk_);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // game_.
    ASSERT_TRUE(g.has_value());
    game_ = *g;
    {
      std::lock_guard lock(*game_);
      game_->LocalPlayer = 2;
    }
    game_->processUpdateGame({.Players = {{1, "bob"}, {2, "alice"}, {3, "carol"}}});
    game_->Start(4242);
    clk_->RunDue();
    // Drops the lines and redraws that the setup itself caused, so a test sees just its own.
    // Commands in out_ are not dropped here.
    log_.Take();
    draws_.clear();
  }

  // Holds the game's lock just for the lookup. The shared pointer keeps the playfield alive
  // afterwards, so the caller can lock it without the game. An unknown number makes at() throw.
  std::shared_ptr<mino::Matrix> Field(std::int32_t id) {
    std::lock_guard lock(*game_);
    return game_->Players.at(id)->Matrix;
  }
  bool Over(std::int32_t id) {
    auto m = Field(id);
    std::lock_guard lock(*m);
    return m->GameOver;
  }
  // Without a piece it returns {-99, -99}, a position outside the field, so a test can ask whether
  // there is a piece at all by comparing with that value.
  mino::Point PiecePosition() {
    auto m = Field(2);
    std::lock_guard lock(*m);
    return m->P ? m->P->Position : mino::Point{-99, -99};
  }
  // Handles the command and then runs what it queued for now, without moving the time. The caller
  // must not hold the game's or a playfield's lock.
  void Apply(const GameCommandAny& c) {
    game_->HandleCommand(c);
    clk_->RunDue();
  }
  // Hands over the collected commands and leaves the list empty, so the next call returns just
  // what was sent in between.
  std::vector<GameCommandAny> TakeOut() { return std::exchange(out_, {}); }

  // Members are destroyed in reverse order, so game_ is released before the lists and the log that
  // its callbacks write to.
  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  testing::Lines log_;
  std::vector<GameCommandAny> out_;
  std::vector<event::DrawObject> draws_;
  std::shared_ptr<Game> game_;
};

// The sender's number picks the prefix: 3 is on the roster and gives its name, 9 is not and gives
// Anonymous, while -1 and 0 mark a notice with a star.
TEST_F(ClientGameTest, ChatLinesAndNoticesAreLoggedWithTheirPrefix) {
  Apply(GameCommandMessage{.Player = 3, .Message = "hi"});
  Apply(GameCommandMessage{.Player = 9, .Message = "who?"});
  Apply(GameCommandMessage{.Player = -1, .Message = "Starting game..."});
  Apply(GameCommandMessage{.Player = 0, .Message = "plain"});
  EXPECT_THAT(log_.Take(),
              ElementsAre("<carol> hi", "<Anonymous> who?", "* Starting game...", "* plain"));
}

TEST_F(ClientGameTest, NicknameChangesAreCleanedAndAnnouncedOnce) {
  // The name loses its spaces before it is compared and stored: " bob by " becomes "bobby", so the
  // next command brings nothing new and logs no line.
  Apply(GameCommandNickname{.Player = 1, .Nickname = " bob by "});
  Apply(GameCommandNickname{.Player = 1, .Nickname = "bobby"});  // unchanged
  Apply(GameCommandNickname{.Player = 7, .Nickname = "ghost"});  // absent
  Apply(GameCommandNickname{.Player = 2, .Nickname = "Al"});
  EXPECT_THAT(log_.Take(),
              ElementsAre("* bob is now known as bobby", "* alice is now known as Al"));
  std::lock_guard lock(*game_);
  EXPECT_EQ(game_->Players.at(1)->Name, "bobby");
  // For the local player the new name must reach the playfield as well as the roster entry, as it
  // is kept in both.
  auto local = game_->Players.at(2)->Matrix;
  std::lock_guard ml(*local);
  EXPECT_EQ(local->PlayerName, "Al");
}

TEST_F(ClientGameTest, UpdateMatrixReplacesOpponentsButOnlyCountsOfTheLocalPlayfield) {
  auto report = [](std::int64_t sent, std::int64_t received) {
    auto m = mino::NewMatrix(10, 20, 4, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
    // The field is 10 wide and 20 + 4 rows high, so M has 10 * 24 = 240 cells. Filling each one
    // with garbage makes a replaced playfield show at index 0 already.
    m->M.assign(240, mino::BlockGarbage);
    m->GarbageSent = sent;
    m->GarbageReceived = received;
    m->PlayerName = "reported";
    return std::shared_ptr<const mino::Matrix>(m);
  };
  mino::Point before = PiecePosition();
  // Three cases in one command: 1 is an opponent and is taken over whole, 2 is the local player
  // and gives just its two garbage counts, and 8 is not on the roster and must not be added by a
  // report.
  Apply(GameCommandUpdateMatrix{
      .Matrixes = {{1, report(1, 2)}, {2, report(5, 6)}, {8, report(0, 0)}}});

  auto bob = Field(1);
  {
    std::lock_guard lock(*bob);
    EXPECT_EQ(bob->M[0], mino::BlockGarbage);
    EXPECT_EQ(bob->GarbageReceived, 2);
  }
  auto local = Field(2);
  {
    std::lock_guard lock(*local);
    EXPECT_EQ(local->M[0], mino::BlockEmpty) << "the local playfield is never replaced";
    EXPECT_EQ(local->PlayerName, "alice");
    EXPECT_EQ(local->GarbageSent, 5);
    EXPECT_EQ(local->GarbageReceived, 6);
  }
  // A replaced or rebuilt local field would have lost or moved the falling piece, so its position
  // must be the one read before the report.
  EXPECT_EQ(PiecePosition(), before);
  EXPECT_THAT(draws_, Contains(event::DrawObject::DrawMultiplayerMatrixes));
  std::lock_guard lock(*game_);
  EXPECT_FALSE(game_->Players.contains(8));
}

// The name under an opponent's playfield is a peer's text: line feeds, tabs, controls and
// bidi controls never reach the opponents view.
TEST_F(ClientGameTest, PlayfieldNamesAreCleanedAsPlayersNamesAre) {
  // Characters are dropped first and the rest is then cut to ten: "first\nsecond\r\nthird" becomes
  // "firstsecondthird" and then "firstsecon". In the terminal sequence the bracket goes along with
  // the escape character, leaving "x2Jy". The literal before "evil" is split because the e would
  // otherwise be read as a further digit of the hex escape.
  struct Case {
    std::string reported, shown;
  } cases[] = {
      {"first\nsecond\r\nthird", "firstsecon"},
      {"a\tb", "ab"},
      {"\xe2\x80\xae"
       "evil",
       "evil"},  // right-to-left override
      {"x\x1b[2Jy", "x2Jy"},
      {"plain", "plain"},
      {"", ""},  // not reported: none shown
  };
  for (const Case& c : cases) {
    auto m = mino::NewMatrix(10, 20, 4, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
    m->PlayerName = c.reported;
    // Each round reports for the same opponent, so the name must be replaced each time and not
    // kept from the round before.
    Apply(GameCommandUpdateMatrix{.Matrixes = {{1, std::shared_ptr<const mino::Matrix>(m)}}});
    auto bob = Field(1);
    std::lock_guard lock(*bob);
    EXPECT_EQ(bob->PlayerName, c.shown) << c.reported;
  }
}

TEST_F(ClientGameTest, UpdateGameAddsAndRemovesPlayers) {
  // The list is the whole roster and not a change to it: 1 is missing and so is removed, 4 is new
  // and is added with its name cleaned, and 0 is not accepted as a player's number.
  Apply(GameCommandUpdateGame{.Players = {{2, "alice"}, {3, "carol"}, {4, "dave x"}, {0, "zero"}}});
  std::lock_guard lock(*game_);
  EXPECT_FALSE(game_->Players.contains(1));
  ASSERT_TRUE(game_->Players.contains(4));
  EXPECT_FALSE(game_->Players.contains(0));
  auto& dave = *game_->Players.at(4);
  EXPECT_EQ(dave.Name, "davex");
  ASSERT_TRUE(dave.Matrix);
  std::lock_guard ml(*dave.Matrix);
  // The newcomer gets a full-size empty field at once, 10 * 24 = 240 cells, before any report
  // about it has arrived.
  EXPECT_EQ(dave.Matrix->M, std::vector<mino::Block>(240, mino::BlockEmpty));
  EXPECT_TRUE(dave.Matrix->GameOver) << "a newcomer during a match watches";
}

TEST_F(ClientGameTest, GameOverMarksOnePlayerOrWithAWinnerEndsTheMatch) {
  // With no winner named, the command concerns just the numbered player, and the local match goes
  // on.
  Apply(GameCommandGameOver{.Player = 3});
  EXPECT_TRUE(Over(3));
  EXPECT_FALSE(Over(2));
  EXPECT_THAT(draws_, Contains(event::DrawObject::DrawMultiplayerMatrixes));
  Apply(GameCommandGameOver{.Player = 9});  // absent: only a redraw

  // A named winner ends the match for everyone, the local player included, though no player number
  // is given. The text need not be a player's name, as a tie shows.
  Apply(GameCommandGameOver{.Winner = "Tie!"});
  EXPECT_TRUE(Over(1));
  EXPECT_TRUE(Over(2));
  std::lock_guard lock(*game_);
  EXPECT_TRUE(game_->GameOverL());
}

TEST_F(ClientGameTest, JoinGameResetsAndStartGameBeginsTheNextMatch) {
  Apply(GameCommandGameOver{.Winner = "bob"});
  // Inside a game that already exists, this command works as a reset: the match is neither started
  // nor over, and the falling piece is gone.
  Apply(GameCommandJoinGame{});
  {
    std::lock_guard lock(*game_);
    EXPECT_FALSE(game_->Started);
    EXPECT_FALSE(game_->GameOverL());
  }
  EXPECT_FALSE(Over(2));
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the comma.
  EXPECT_EQ(PiecePosition(), (mino::Point{-99, -99})) << "no piece until the next start";

  // This start does not say that the match is running, so the local player takes part: the seed is
  // taken over and a piece appears.
  Apply(GameCommandStartGame{.Seed = 777});
  {
    std::lock_guard lock(*game_);
    EXPECT_EQ(game_->Seed, 777);
    EXPECT_TRUE(game_->Started);
  }
  EXPECT_NE(PiecePosition(), (mino::Point{-99, -99}));
  EXPECT_FALSE(Over(2));

  // A start that says the match already runs leaves this player watching.
  Apply(GameCommandJoinGame{});
  Apply(GameCommandStartGame{.Seed = 778, .Started = true});
  EXPECT_TRUE(Over(2));
}

TEST_F(ClientGameTest, DisconnectOfTheLocalPlayerEndsItsMatch) {
  // The notice matters just when it names the local player. For carol it neither logs a line nor
  // ends the local match.
  Apply(GameCommandDisconnect{.Player = 3, .Message = "Idling is not allowed"});
  EXPECT_THAT(log_.Take(), IsEmpty());
  EXPECT_FALSE(Over(2));
  Apply(GameCommandDisconnect{.Player = 2, .Message = "Idling is not allowed"});
  EXPECT_THAT(log_.Take(), ElementsAre("* Disconnected - Reason: Idling is not allowed"));
  EXPECT_TRUE(Over(2));
  // Without a reason the line stops after the word, with no empty "Reason:" part.
  Apply(GameCommandDisconnect{.Player = 2});
  EXPECT_THAT(log_.Take(), ElementsAre("* Disconnected"));
}

TEST_F(ClientGameTest, PingAnswerGivesOneLatencyLine) {
  // The action remembers the moment of sending and puts it into the message. An answer is
  // recognised by that same text coming back.
  game_->ProcessAction("ping");
  auto pings = All<GameCommandPing>(TakeOut());
  ASSERT_EQ(pings.size(), 1u);
  clock::WallTime sent;
  {
    std::lock_guard lock(*game_);
    // Read before the clock moves, since the expected message and the wrong answers below are all
    // built from this instant.
    sent = game_->SentPingL();
  }
  EXPECT_EQ(pings[0].Message, "m" + std::to_string(Nanos(sent)));
  // The virtual clock moves by exactly 37 ms, so the line can be compared as a whole. Of the five
  // answers below, just the first exact echo may log: the others have another prefix, no number, a
  // time one nanosecond off, or come after the ping was already answered.
  clk_->Advance(37ms);
  Apply(GameCommandPong{.Message = "a" + std::to_string(Nanos(sent))});  // keep-alive
  Apply(GameCommandPong{.Message = "mnot-a-number"});
  Apply(GameCommandPong{.Message = "m" + std::to_string(Nanos(sent) + 1)});
  Apply(GameCommandPong{.Message = pings[0].Message});
  Apply(GameCommandPong{.Message = pings[0].Message});  // a second answer
  EXPECT_THAT(log_.Take(), ElementsAre("* Server latency is 37ms"));
}

TEST_F(ClientGameTest, StatsShowUptimeInWholeMinutes) {
  auto now = clk_->WallNow();
  // The uptime is cut down to whole minutes and not rounded: 90 s gives 1m0s, 30 s gives 0s, and 2
  // h 5 min 59 s gives 2h5m0s.
  Apply(GameCommandStats{.Created = now - 90s, .Players = 2, .Games = 3});
  Apply(GameCommandStats{.Created = now - 30s, .Players = 1, .Games = 4});
  Apply(GameCommandStats{.Created = now - 2h - 5min - 59s, .Players = 0, .Games = 3});
  EXPECT_THAT(log_.Take(), ElementsAre("* 2 players in 3 games - uptime: 1m0s",
                                       "* 1 players in 4 games - uptime: 0s",
                                       "* 0 players in 3 games - uptime: 2h5m0s"));
  // 59.2 s is not yet a minute, whatever the fractions of the two instants.
  clk_->Advance(std::chrono::milliseconds(1000) - (clk_->WallNow().time_since_epoch() % 1s) +
                100ms);  // now is 0.1 s past a whole second
  // Now stands at N + 0.1 s, so this start lies at N - 59.1 s. Cutting both instants to whole
  // seconds before subtracting would give N - (N - 60) = 60 s and wrongly show a minute, so the
  // difference has to be taken first and cut afterwards.
  Apply(GameCommandStats{.Created = clk_->WallNow() - 59200ms, .Players = 1, .Games = 3});
  Apply(GameCommandStats{.Created = clk_->WallNow() - 60s, .Players = 1, .Games = 3});
  EXPECT_THAT(log_.Take(), ElementsAre("* 1 players in 3 games - uptime: 0s",
                                       "* 1 players in 3 games - uptime: 1m0s"));
}

TEST_F(ClientGameTest, ReceivedGarbageIsAnnouncedOnTheLocalPlayfield) {
  Apply(GameCommandReceiveGarbage{.Lines = 3});
  // A negative count must change nothing. If it were added, 3 - 5 would leave -2 lines pending.
  Apply(GameCommandReceiveGarbage{.Lines = -5});
  auto local = Field(2);
  std::lock_guard lock(*local);
  EXPECT_EQ(local->PendingGarbage, 3);
}

TEST_F(ClientGameTest, OtherCommandsAreLoggedAsUnknownAndDebugLinesFollowTheLevel) {
  // A running game has no use for this command. It is logged even at the level the game starts
  // with, together with its contents.
  Apply(GameCommandListGames{});
  EXPECT_THAT(log_.Take(), ElementsAre("unknown handle read commandListGames {}"));

  // At the debug level the quit is logged but the pong is not, so frequent answers do not fill the
  // log. The verbose level further down adds the pong.
  game_->LogLevel = kLogDebug;
  Apply(GameCommandQuitGame{.Player = 3});
  Apply(GameCommandPong{.Message = "a1"});
  EXPECT_THAT(log_.Take(), ElementsAre("LOCAL handle QuitGame from 0 {\"p\":3}"));
  {
    std::lock_guard lock(*game_);
    // The quit is carried out as well as logged: carol is off the roster.
    EXPECT_FALSE(game_->Players.contains(3));
  }
  game_->LogLevel = kLogVerbose;
  Apply(GameCommandPong{.Message = "a1"});
  EXPECT_THAT(log_.Take(), ElementsAre(StartsWith("LOCAL handle Pong from 0 ")));
}

TEST_F(ClientGameTest, GravityLowersEvery850msAndDownwardMovesRestartThePeriod) {
  // Y grows upwards, so each fall lowers it by one. The times in the comments count from the start
  // of the match.
  const int y0 = PiecePosition().Y;
  clk_->Advance(849ms);
  EXPECT_EQ(PiecePosition().Y, y0);
  clk_->Advance(1ms);  // 850
  EXPECT_EQ(PiecePosition().Y, y0 - 1);
  clk_->Advance(150ms);  // 1000
  // Without a restart the next fall would come at 1700. The soft drop at 1000 moves it to 1000 +
  // 850 = 1850.
  game_->ProcessAction("soft-drop");
  EXPECT_EQ(PiecePosition().Y, y0 - 2);
  clk_->Advance(849ms);  // 1849
  EXPECT_EQ(PiecePosition().Y, y0 - 2) << "the soft drop restarted the period";
  clk_->Advance(1ms);  // 1850
  EXPECT_EQ(PiecePosition().Y, y0 - 3);
  clk_->Advance(150ms);  // 2000
  // The last fall was at 1850, so the next is due at 2700. If these two moves restarted the
  // period, it would come at 2000 + 850 = 2850 instead.
  game_->ProcessAction("move-left");
  game_->ProcessAction("rotate-cw");
  clk_->Advance(699ms);  // 2699
  EXPECT_EQ(PiecePosition().Y, y0 - 3);
  clk_->Advance(1ms);  // 2700: sideways moves and turns do not delay the fall
  EXPECT_EQ(PiecePosition().Y, y0 - 4);
}

TEST_F(ClientGameTest, PlayfieldGoesUpEvery850msAndOnceMoreAfterToppingOut) {
  clk_->Advance(850ms);
  auto sent = All<GameCommandUpdateMatrix>(TakeOut());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Matrixes.size(), 1u);
  // Compares pointers and not contents: what is sent is the live playfield itself and no copy of
  // it.
  EXPECT_EQ(sent[0].Matrixes.at(0), Field(2)) << "the local playfield, under key 0";

  game_->PostEvent(event::GameOverEvent{});
  clk_->RunDue();
  EXPECT_TRUE(Over(2));
  // The inner braces make a list with one default command, not an empty list. The game reports its
  // own end once, without a number or a winner.
  EXPECT_EQ(All<GameCommandGameOver>(TakeOut()), (std::vector<GameCommandGameOver>{{}}));
  // The last state still has to reach the others, so one more report follows the end of the match.
  // The three periods after it stay silent.
  clk_->Advance(850ms);
  EXPECT_EQ(All<GameCommandUpdateMatrix>(TakeOut()).size(), 1u);
  clk_->Advance(850ms * 3);
  EXPECT_THAT(All<GameCommandUpdateMatrix>(TakeOut()), IsEmpty());

  game_->Reset();
  clk_->Advance(850ms * 2);
  EXPECT_THAT(All<GameCommandUpdateMatrix>(TakeOut()), IsEmpty()) << "nothing between matches";
  // The reports stopped with the match before, so a new start has to set them going again.
  game_->Start(99);
  clk_->Advance(850ms);
  EXPECT_EQ(All<GameCommandUpdateMatrix>(TakeOut()).size(), 1u);
}

TEST_F(ClientGameTest, EventsBecomeCommandsToTheServer) {
  struct Case {
    event::AnyEvent event;
    GameCommandAny want;
  };
  const Case cases[] = {
      {event::MessageEvent{.Header = {}, .Message = "hello all"},
       GameCommandMessage{.Message = "hello all"}},
      {event::NicknameEvent{.Header = {}, .Nickname = "Zed"},
       GameCommandNickname{.Nickname = "Zed"}},
      {event::SendGarbageEvent{.Header = {}, .Lines = 3}, GameCommandSendGarbage{.Lines = 3}},
  };
  // The output is emptied in each round, so a command that came twice, or a stray one from the
  // round before, would fail the match.
  for (const auto& c : cases) {
    game_->PostEvent(c.event);
    clk_->RunDue();
    EXPECT_THAT(TakeOut(), ElementsAre(c.want)) << event::ToString(c.event);
  }
  // These events stay on this side: the score is stored for the player in the header, and a
  // message is logged without a prefix. An event without a message leaves no line.
  game_->PostEvent(event::ScoreEvent{.Header = {.Player = 1, .Message = "well done"}, .Score = 5});
  game_->PostEvent(event::Event{.Player = 0, .Message = "failed to add piece"});
  game_->PostEvent(event::Event{});
  clk_->RunDue();
  EXPECT_THAT(TakeOut(), IsEmpty());
  EXPECT_THAT(log_.Take(), ElementsAre("well done", "failed to add piece"));
  std::lock_guard lock(*game_);
  EXPECT_EQ(game_->Players.at(1)->Score, 5);
}

TEST_F(ClientGameTest, ActionsMoveTheLocalPieceOrTalkToTheServer) {
  mino::Point p0 = PiecePosition();
  game_->ProcessAction("move-left");
  EXPECT_EQ(PiecePosition(), (mino::Point{p0.X - 1, p0.Y}));
  game_->ProcessAction("move-right");
  game_->ProcessAction("move-right");
  EXPECT_EQ(PiecePosition(), (mino::Point{p0.X + 1, p0.Y}));
  game_->ProcessAction("soft-drop");
  EXPECT_EQ(PiecePosition().Y, p0.Y - 1);
  // Reads through the piece without a check, so it may be called just while a piece is falling,
  // which is why the hard drop comes after it.
  auto rotation = [&] {
    auto m = Field(2);
    std::lock_guard lock(*m);
    return m->P->Rotation;
  };
  game_->ProcessAction("rotate-cw");
  EXPECT_EQ(rotation(), 1);
  // Rotation counts quarter turns from 0 to 3. Two turns back from 1 go through 0 and wrap round
  // to 3.
  game_->ProcessAction("rotate-ccw");
  game_->ProcessAction("rotate-ccw");
  EXPECT_EQ(rotation(), 3);
  game_->ProcessAction("hard-drop");
  {
    auto m = Field(2);
    std::lock_guard lock(*m);
    // A falling piece is not part of M, so an empty field still counts 240 empty cells. Any other
    // count means that blocks were locked into it.
    EXPECT_NE(std::count(m->M.begin(), m->M.end(), mino::BlockEmpty), 240)
        << "the hard drop locked the piece";
  }
  // Moves are not sent one by one; the server learns of them through the regular playfield
  // reports.
  EXPECT_THAT(TakeOut(), IsEmpty());

  game_->ProcessAction("stats");
  game_->ProcessAction("nick");
  // An action with no known name is ignored and sends nothing. The nick action before it sends the
  // present name.
  game_->ProcessAction("jump");
  EXPECT_THAT(TakeOut(), ElementsAre(GameCommandAny(GameCommandStats{}),
                                     GameCommandAny(GameCommandNickname{.Nickname = "alice"})));

  // Without a local player nothing happens at all.
  {
    std::lock_guard lock(*game_);
    // Nobody on the roster has the number 5, so the game has no local player from here on.
    game_->LocalPlayer = 5;
  }
  game_->ProcessAction("ping");
  game_->ProcessAction("stats");
  EXPECT_THAT(TakeOut(), IsEmpty());
  // A spectator has none either, yet asks for the latency and the figures; it moves nothing.
  {
    std::lock_guard lock(*game_);
    game_->Watching = true;
  }
  game_->ProcessAction("ping");
  game_->ProcessAction("stats");
  game_->ProcessAction("nick");
  auto out = TakeOut();
  ASSERT_EQ(out.size(), 2u);
  // Checked by type alone, because the ping's message holds the time it was sent.
  EXPECT_TRUE(std::holds_alternative<GameCommandPing>(out[0]));
  EXPECT_EQ(out[1], GameCommandAny(GameCommandStats{}));
}

// --- Joining over a stream-less connection pair; the test plays the server.

class JoinTest : public ::testing::Test {
 protected:
  // The pair is made in the constructor's body because it needs clk_, which its initializer has
  // set by then.
  JoinTest() { std::tie(server_, client_) = NewLocalConnPair(clk_); }

  // Writes the command in its wire form to the server's end and lets the client read and handle it
  // before returning. No lock of the game may be held here.
  void Send(const GameCommandAny& c) {
    server_->Write(EncodeCommand(c));
    clk_->RunDue();
  }
  // Returns while the join is still open: the request has gone out, and result_ stays empty until
  // the answers decide the outcome. The callbacks write into the fixture.
  void StartJoin(std::int32_t game_id, std::optional<ListedGame> listing = std::nullopt) {
    JoinHooks hooks;
    hooks.ended = [this] { ++ended_; };
    hooks.made = [this](const std::shared_ptr<Game>& g) { made_.push_back(g); };
    JoinGameAsync(
        client_, "Bob Smith", game_id, listing, log_.Sink(), nullptr, clk_,
        [this](JoinResult r) { result_ = std::move(r); }, std::move(hooks));
    clk_->RunDue();
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Conn> server_, client_;
  testing::Lines log_;
  std::optional<JoinResult> result_;
  int ended_ = 0;                            // calls of the ended hook
  std::vector<std::shared_ptr<Game>> made_;  // the games the made hook was given
};

// Between the answer and the first start the player already has a game: what it asks the
// server for is answered, the roster follows, and the started game is that same one.
TEST_F(JoinTest, WhileWaitingForTheStartTheGameAnswersCommands) {
  StartJoin(0);
  ASSERT_TRUE(server_->TryReceive().has_value());  // the request
  Send(GameCommandMessage{.Message = "before the answer"});
  EXPECT_TRUE(made_.empty());
  // The number in the answer makes the game, and the made hook gets it at once, well before the
  // join has a result.
  Send(GameCommandJoinGame{.PlayerID = 2});
  ASSERT_EQ(made_.size(), 1u);
  auto game = made_[0];
  {
    std::lock_guard lock(*game);
    EXPECT_EQ(game->LocalPlayer, 2);
    EXPECT_FALSE(game->Started);
  }
  Send(GameCommandUpdateGame{.Players = {{2, "BobSmith"}}});
  Send(GameCommandMessage{.Message = "Waiting for at least two players to join..."});

  // The server's end answers the ping itself, at once.
  game->ProcessAction("ping");
  clk_->RunDue();
  Send(GameCommandStats{.Created = clk_->WallNow() - 90s, .Players = 1, .Games = 3});
  Send(GameCommandNickname{.Player = 2, .Nickname = "Bobby"});
  Send(GameCommandUpdateGame{.Players = {{1, "amy"}, {2, "Bobby"}}});
  Send(GameCommandMessage{.Player = 1, .Message = "hi Bobby"});
  // A repeated answer does not make a second game or reset this one.
  Send(GameCommandJoinGame{.PlayerID = 7});
  EXPECT_EQ(made_.size(), 1u);
  EXPECT_FALSE(result_.has_value());
  // The latency is 0ms because the virtual clock did not move between ping and answer. The
  // renaming is logged once: the roster that follows already agrees with it and adds no line.
  EXPECT_THAT(log_.Take(),
              ElementsAre("* before the answer", "* Waiting for at least two players to join...",
                          "* Server latency is 0ms", "* 1 players in 3 games - uptime: 1m0s",
                          "* BobSmith is now known as Bobby", "<amy> hi Bobby"));
  {
    std::lock_guard lock(*game);
    EXPECT_EQ(game->LocalPlayer, 2);
    EXPECT_EQ(game->Players.size(), 2u);
  }

  Send(GameCommandStartGame{.Seed = 77});
  // The result has two layers, the optional that says whether the join has ended and the value or
  // error inside it, hence the double dereference below.
  ASSERT_TRUE(result_ && result_->has_value());
  EXPECT_EQ(**result_, game);
  std::lock_guard lock(*game);
  EXPECT_TRUE(game->Started);
  EXPECT_EQ(game->Seed, 77);
}

TEST_F(JoinTest, WaitsForTheFirstStartThenReadsEveryCommand) {
  StartJoin(0,
            ListedGame{.ID = 9, .Name = "mine", .Players = 4, .MaxPlayers = 5, .SpeedLimit = 40});
  auto request = server_->TryReceive();
  ASSERT_TRUE(request.has_value());
  // Of the listing just the name, the player limit and the speed limit go into the request, while
  // its ID 9 and its 4 players are left out. The nickname goes out as typed, with its space.
  EXPECT_EQ(std::get<GameCommandJoinGame>(*request),
            (GameCommandJoinGame{.Name = "Bob Smith",
                                 .GameID = 0,
                                 .Listing = {.Name = "mine", .MaxPlayers = 5, .SpeedLimit = 40}}));

  Send(GameCommandMessage{.Message = "before the answer"});
  Send(GameCommandStartGame{.Seed = 1});  // no game yet: ignored
  Send(GameCommandJoinGame{.PlayerID = 2});
  Send(GameCommandUpdateGame{.Players = {{1, "amy"}, {2, "BobSmith"}}});
  Send(GameCommandMessage{.Message = "Waiting for at least two players to join..."});
  Send(GameCommandMessage{.Player = 1, .Message = "hurry"});
  EXPECT_FALSE(result_.has_value());
  EXPECT_THAT(log_.Take(),
              ElementsAre("* before the answer", "* Waiting for at least two players to join...",
                          "<amy> hurry"));

  Send(GameCommandStartGame{.Seed = 31337});
  ASSERT_TRUE(result_.has_value());
  ASSERT_TRUE(result_->has_value());
  auto game = **result_;
  ASSERT_TRUE(game);
  {
    std::lock_guard lock(*game);
    EXPECT_EQ(game->LocalPlayer, 2);
    EXPECT_EQ(game->Seed, 31337);
    EXPECT_TRUE(game->Started);
    ASSERT_TRUE(game->Players.contains(2));
    std::lock_guard ml(*game->Players.at(2)->Matrix);
    EXPECT_FALSE(game->Players.at(2)->Matrix->GameOver);
    EXPECT_TRUE(game->Players.at(2)->Matrix->P);
  }
  // From now on the command reader applies what arrives: a scripted match end and restart.
  auto amy_report = mino::NewMatrix(10, 20, 4, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
  amy_report->M.assign(240, mino::BlockGarbage);
  for (const GameCommandAny& c : std::vector<GameCommandAny>{
           GameCommandMessage{.Player = 2, .Message = "me"},
           GameCommandUpdateMatrix{.Matrixes = {{1, amy_report}}},
           GameCommandReceiveGarbage{.Lines = 2},
           GameCommandGameOver{.Player = 1},
           GameCommandMessage{.Player = -1, .Message = "Winner: BobSmith - ..."},
           GameCommandGameOver{.Winner = "BobSmith"},
       }) {
    Send(c);
  }
  // The winner's line comes as an ordinary notice. The playfield, the garbage and both game over
  // commands add no line of their own.
  EXPECT_THAT(log_.Take(), ElementsAre("<BobSmith> me", "* Winner: BobSmith - ..."));
  {
    std::lock_guard lock(*game);
    EXPECT_TRUE(game->GameOverL());
    auto& amy = *game->Players.at(1)->Matrix;
    std::lock_guard ml(amy);
    EXPECT_TRUE(amy.GameOver);
    EXPECT_EQ(amy.M[5], mino::BlockGarbage);
    auto& mine = *game->Players.at(2)->Matrix;
    std::lock_guard ml2(mine);
    EXPECT_EQ(mine.PendingGarbage, 2);
  }
  // The same command without a number is an error as the first answer to a join, but here, with a
  // match behind it, it resets the game for the next one.
  Send(GameCommandJoinGame{});
  Send(GameCommandStartGame{.Seed = 31338});
  std::lock_guard lock(*game);
  EXPECT_EQ(game->Seed, 31338);
  EXPECT_FALSE(game->GameOverL());
  auto& mine = *game->Players.at(2)->Matrix;
  std::lock_guard ml(mine);
  EXPECT_FALSE(mine.GameOver);
  EXPECT_EQ(mine.PendingGarbage, 0) << "the reset dropped what was pending";
  EXPECT_TRUE(mine.P);
}

TEST_F(JoinTest, JoiningARunningMatchReturnsAtOnceWatching) {
  StartJoin(3);
  Send(GameCommandJoinGame{.PlayerID = 5});
  Send(GameCommandUpdateGame{.Players = {{4, "amy"}, {5, "BobSmith"}}});
  // The started flag ends the wait just as a fresh start does, but it leaves the joining player's
  // field over.
  Send(GameCommandStartGame{.Seed = 8, .Started = true});
  ASSERT_TRUE(result_ && result_->has_value() && **result_);
  auto game = **result_;
  std::lock_guard lock(*game);
  std::lock_guard ml(*game->Players.at(5)->Matrix);
  EXPECT_TRUE(game->Players.at(5)->Matrix->GameOver);
}

// Watching: the request carries "w"; an answer with "w" makes a game without a playfield of
// its own, which shows the others and sends nothing of a player's. A server that does not
// know "w" (an older one: it reads the request as a join) seats the connection instead.
TEST_F(JoinTest, WatchingAndTheOlderServerThatSeatsTheWatcher) {
  for (bool server_knows : {true, false}) {
    SCOPED_TRACE(server_knows);
    // Each round has its own connection, log and lists; the clock alone is shared with the rest of
    // the fixture.
    auto [server, client] = NewLocalConnPair(clk_);
    testing::Lines log;
    std::vector<GameCommandAny> sent;
    std::optional<JoinResult> result;
    JoinHooks hooks;
    hooks.sent = [&sent](const GameCommandAny& c) { sent.push_back(c); };
    WatchGameAsync(
        client, "eve", 2, log.Sink(), nullptr, clk_, [&result](JoinResult r) { result = r; },
        std::move(hooks));
    clk_->RunDue();
    auto request = server->TryReceive();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(std::get<GameCommandJoinGame>(*request),
              (GameCommandJoinGame{.Name = "eve", .GameID = 2, .Watch = true}));
    auto send = [&](const GameCommandAny& c) {
      server->Write(EncodeCommand(c));
      clk_->RunDue();
    };
    send(GameCommandJoinGame{.PlayerID = 3, .Watch = server_knows});
    send(GameCommandUpdateGame{
        .Players = server_knows
                       ? std::map<std::int32_t, std::string>{{1, "amy"}, {2, "bo"}}
                       : std::map<std::int32_t, std::string>{{1, "amy"}, {2, "bo"}, {3, "eve"}}});
    send(GameCommandStartGame{.Seed = 77, .Started = true});
    ASSERT_TRUE(result && result->has_value() && **result);
    auto game = **result;
    EXPECT_THAT(log.Take(), server_knows
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{std::string(kSeatedNotWatching)});
    {
      std::lock_guard lock(*game);
      EXPECT_EQ(game->Watching, server_knows);
      // A watcher gets a number too, but it is not on the roster, so the game has two players for
      // a watcher and three when the connection was seated.
      EXPECT_EQ(game->LocalPlayer, 3);
      EXPECT_EQ(game->Players.size(), server_knows ? 2u : 3u);
    }
    // The next match: a watcher moves nothing and reports nothing; the seated one plays.
    send(GameCommandJoinGame{});
    send(GameCommandStartGame{.Seed = 78});
    game->ProcessAction(event::ActionHardDrop);
    // Three periods leave ample time for a report, so none at all from a watcher means something.
    // For the seated player at least one is asked for, not an exact number.
    clk_->Advance(kSendMatrixInterval * 3);
    int reports = 0;
    for (const auto& c : sent) reports += std::holds_alternative<GameCommandUpdateMatrix>(c);
    if (server_knows) {
      EXPECT_EQ(reports, 0);
    } else {
      EXPECT_GE(reports, 1);
    }
    // A spectator's chat line is named by the line itself; a player's by the roster.
    send(GameCommandMessage{.Player = 9, .Message = "go amy", .Name = "zed"});
    send(GameCommandMessage{.Player = 1, .Message = "thanks", .Name = "forged"});
    EXPECT_THAT(log.Take(), ElementsAre("<zed (watching)> go amy", "<amy> thanks"));
    // The timers run on clk_, which outlives this round, while the hook holds the local list by
    // reference. They have to stop before that list goes out of scope.
    game->StopTimers();
    server->Close();
    clk_->RunDue();
  }
}

// A spectator's recorder keeps every playfield as it arrived, with its time, and still
// hands each command on.
TEST_F(JoinTest, ReceivedFramesRecordEveryPlayfieldAsItArrived) {
  // The recorder wraps the hooks it is given: it sees each received command first-hand and still
  // calls the inner hook, which is counted here.
  ReceivedFrames recorder(clk_);
  int handed_on = 0;
  JoinHooks inner;
  inner.received = [&handed_on](const GameCommandAny&) { ++handed_on; };
  std::optional<JoinResult> result;
  WatchGameAsync(
      client_, "eve", 1, nullptr, nullptr, clk_, [&result](JoinResult r) { result = r; },
      recorder.Hooks(std::move(inner)));
  clk_->RunDue();
  Send(GameCommandJoinGame{.PlayerID = 3, .Watch = true});
  Send(GameCommandUpdateGame{.Players = {{1, "amy"}, {2, "bo"}}});
  Send(GameCommandStartGame{.Seed = 5, .Started = true});
  // Builds an empty field with one marked cell, so the checks can tell by index 7 which report a
  // frame came from.
  auto field = [](std::string name, mino::Block b, bool over) {
    auto m = mino::NewMatrix(10, 20, 4, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
    m->M.assign(240, mino::BlockEmpty);
    m->M[7] = b;
    m->PlayerName = std::move(name);
    m->GameOver = over;
    return std::shared_ptr<const mino::Matrix>(m);
  };
  // The clock stands still while a command is delivered, so a frame's time can be compared exactly
  // with this one.
  const auto first = clk_->Now();
  Send(GameCommandUpdateMatrix{.Matrixes = {{1, field("amy", mino::BlockGarbage, false)},
                                            {2, field("bo", mino::BlockEmpty, false)}}});
  clk_->Advance(kDistributeInterval);
  Send(GameCommandUpdateMatrix{.Matrixes = {{2, field("bo", mino::BlockSolidCyan, true)}}});
  const auto frames = recorder.Frames();
  // One frame is kept per playfield, not per command: two from the first report and one from the
  // second, in the order of the player numbers within a report.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].player, 1);
  EXPECT_EQ(frames[0].name, "amy");
  EXPECT_EQ(frames[0].cells[7], mino::BlockGarbage);
  EXPECT_EQ(frames[0].at, first);
  EXPECT_EQ(frames[1].player, 2);
  EXPECT_EQ(frames[2].player, 2);
  EXPECT_EQ(frames[2].cells[7], mino::BlockSolidCyan);
  EXPECT_TRUE(frames[2].game_over);
  EXPECT_EQ(frames[2].at, first + kDistributeInterval);
  EXPECT_EQ(frames[2].cells.size(), 240u);
  // Counts commands and not frames: the answer, the roster, the start and the two playfield
  // reports.
  EXPECT_EQ(handed_on, 5);
  ASSERT_TRUE(result && result->has_value() && **result);
  (**result)->StopTimers();
}

TEST_F(JoinTest, ClosedConnectionGivesNoGameAndNoError) {
  StartJoin(-1);
  Send(GameCommandJoinGame{.PlayerID = 1});
  // The connection ends after the answer but before a start. The join then succeeds with a null
  // game, so a caller has to check the pointer as well as the error.
  server_->Close();
  clk_->RunDue();
  ASSERT_TRUE(result_.has_value());
  ASSERT_TRUE(result_->has_value()) << result_->error().What();
  EXPECT_EQ(**result_, nullptr);
  EXPECT_EQ(ended_, 0);  // the join itself reports it
}

TEST_F(JoinTest, TheEndOfTheStreamAfterTheJoinIsReportedOnce) {
  StartJoin(0);
  Send(GameCommandJoinGame{.PlayerID = 2});
  Send(GameCommandStartGame{.Seed = 3});
  ASSERT_TRUE(result_ && result_->has_value() && **result_);
  Send(GameCommandMessage{.Message = "still here"});
  EXPECT_EQ(ended_, 0);
  server_->Close();
  clk_->RunDue();
  EXPECT_EQ(ended_, 1);
  // Closing this side too must not call the hook again, as the end of the stream was already
  // reported.
  client_->Close();
  clk_->RunDue();
  EXPECT_EQ(ended_, 1);
}

TEST_F(JoinTest, AnswerWithoutIdentifierIsAnError) {
  StartJoin(0);
  // The answer has no player number, so no game can be made and the join ends with an error
  // instead of waiting for a start.
  Send(GameCommandJoinGame{});
  ASSERT_TRUE(result_.has_value());
  ASSERT_FALSE(result_->has_value());
  EXPECT_EQ(result_->error().What(), "failed to start game: player unknown");
}

TEST_F(JoinTest, BlockingJoinReturnsOnceTheMatchStarts) {
  // The call blocks until the match starts, so it needs a thread of its own while this one plays
  // the server and runs the clock.
  auto joined = std::async(std::launch::async, [this] {
    return JoinGame(client_, "amy", 0, std::nullopt, log_.Sink(), nullptr, clk_);
  });
  // The request is the join's first act; wait for it on the virtual clock's side.
  std::optional<GameCommandAny> request;
  // Polls because the other thread may not have sent its request yet. The limit of 2000 rounds
  // with a pause of 1 ms each gives up after some two seconds of real time.
  for (int i = 0; i < 2000 && !request; ++i) {
    clk_->RunDue();
    request = server_->TryReceive();
    if (!request) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(request.has_value());
  for (const GameCommandAny& c : std::vector<GameCommandAny>{
           GameCommandJoinGame{.PlayerID = 1}, GameCommandUpdateGame{.Players = {{1, "amy"}}},
           GameCommandStartGame{.Seed = 5}}) {
    // The answers are written in one go. The loop after this keeps running the clock's due work
    // until the joining thread has its result.
    server_->Write(EncodeCommand(c));
  }
  while (joined.wait_for(1ms) != std::future_status::ready) clk_->RunDue();
  auto result = joined.get();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result);
  std::lock_guard lock(**result);
  EXPECT_EQ((*result)->Seed, 5);
}

}  // namespace
}  // namespace quadrel::game
