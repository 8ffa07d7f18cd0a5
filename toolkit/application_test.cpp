#include "toolkit/application.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "toolkit/box.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/input_field.h"
#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

using namespace std::chrono_literals;
using term::KeyEvent;
using ::testing::ElementsAre;

// A widget that records the keys it gets.
class KeyProbe : public Box {
 public:
  std::vector<KeyEvent> keys;
  InputHandlerFn InputHandler() override {
    // Goes through the box's wrapper, so a key filter set on the probe would run before the key is
    // recorded. The handler holds a bare this and must not outlive the probe.
    return WrapInputHandler([this](const KeyEvent& ev, const SetFocusFn&) { keys.push_back(ev); });
  }
};

KeyEvent Rune(char32_t r) { return KeyEvent{term::kKeyRune, r, term::kModNone}; }
// Rune 3 is the control code a terminal sends for Ctrl-C; the threaded test below injects the same
// key, rune and modifier.
KeyEvent CtrlC() { return KeyEvent{term::kKeyCtrlC, 3, term::kModCtrl}; }

class ApplicationTest : public ::testing::Test {
 protected:
  // These tests look at every frame; the frame limit has tests of its own.
  void SetUp() override { app.SetScreen(screen).SetFrameInterval(0ms); }

  // Declared before app because app is built from it; members are also destroyed in reverse order,
  // so app goes first.
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<term::MemoryScreen> screen = std::make_shared<term::MemoryScreen>(20, 5);
  Application app{clock};
};

TEST_F(ApplicationTest, KeysPassTheCaptureToTheFocusedWidget) {
  auto probe = std::make_shared<KeyProbe>();
  app.SetRoot(probe, true);
  // Shows the three answers a capture can give: nothing swallows the key, a different event
  // replaces it, and the same event passes it on. So q vanishes, a arrives as b and x arrives
  // unchanged.
  app.SetInputCapture([](const KeyEvent& ev) -> std::optional<KeyEvent> {
    if (ev.rune == U'q') return std::nullopt;
    if (ev.rune == U'a') return Rune(U'b');
    return ev;
  });
  ASSERT_TRUE(app.Start());
  EXPECT_EQ(probe->GetRect(), (Rect{0, 0, 20, 5}));  // full screen
  // All three keys are waiting before the single Pump, which has to handle the whole backlog and
  // keep its order.
  for (char32_t r : {U'q', U'a', U'x'}) app.PostEvent(Rune(r));
  EXPECT_TRUE(app.Pump());
  EXPECT_THAT(probe->keys, ElementsAre(Rune(U'b'), Rune(U'x')));
}

// From a terminal that reports them, a release reaches the capture only: a widget acts on
// presses (a repeat is one more), and a release of Ctrl-C does not stop anything.
TEST_F(ApplicationTest, ReleasesReachTheCaptureButNoWidget) {
  auto probe = std::make_shared<KeyProbe>();
  app.SetRoot(probe, true);
  std::vector<KeyEvent> captured;
  app.SetInputCapture([&](const KeyEvent& ev) -> std::optional<KeyEvent> {
    captured.push_back(ev);
    return ev;
  });
  ASSERT_TRUE(app.Start());
  auto kind = [](KeyEvent k, term::KeyKind kind) {
    k.kind = kind;
    return k;
  };
  const KeyEvent keys[] = {Rune(U'a'), kind(Rune(U'a'), term::KeyKind::kRepeat),
                           kind(Rune(U'a'), term::KeyKind::kRelease),
                           kind(CtrlC(), term::KeyKind::kRelease)};
  for (const KeyEvent& k : keys) app.PostEvent(k);
  EXPECT_TRUE(app.Pump()) << "a released Ctrl-C stops nothing";
  EXPECT_THAT(captured, ElementsAre(keys[0], keys[1], keys[2], keys[3]));
  EXPECT_THAT(probe->keys, ElementsAre(keys[0], keys[1]));
}

TEST_F(ApplicationTest, PasteGoesToTheFocusedFieldAsTextAndNeverThroughTheCapture) {
  auto field = std::make_shared<InputField>();
  std::vector<std::string> changes;
  field->SetChangedFunc([&](const std::string& t) { changes.push_back(t); });
  app.SetRoot(field, true);
  int captured = 0;
  app.SetInputCapture([&](const KeyEvent& ev) -> std::optional<KeyEvent> {
    ++captured;  // the game's key bindings live here
    return ev;
  });
  ASSERT_TRUE(app.Start());
  // The field takes a paste as one line: the CR LF pair becomes one space, the lone LF another,
  // the control character is dropped and the tab turns into a space, which gives "hj kl zz q".
  app.PostEvent(term::PasteEvent{"hj\r\nkl\nzz\x03\tq"});
  app.PostEvent(Rune(U'!'));
  EXPECT_TRUE(app.Pump());
  EXPECT_EQ(field->GetText(), "hj kl zz q!");
  EXPECT_THAT(changes, ElementsAre("hj kl zz q", "hj kl zz q!"));  // one change per paste
  EXPECT_EQ(captured, 1) << "only the typed key passed the capture";

  app.PostEvent(term::PasteEvent{std::string("\x03", 1)});  // a pasted Ctrl-C does not stop
  app.SetFocus(nullptr);
  app.PostEvent(term::PasteEvent{"lost"});  // nothing focused: dropped
  EXPECT_TRUE(app.Pump());
  EXPECT_EQ(field->GetText(), "hj kl zz q!");
}

TEST_F(ApplicationTest, RedrawsAfterConsumedKeysButNotAfterUnhandledOnes) {
  app.SetRoot(std::make_shared<KeyProbe>(), true);
  app.SetInputCapture([](const KeyEvent& ev) -> std::optional<KeyEvent> {
    if (ev.rune == U'q') return std::nullopt;
    return ev;
  });
  ASSERT_TRUE(app.Start());
  // Start has already drawn once, so the tests compare with this count and not with zero.
  int shows = screen->ShowCount();
  app.PostEvent(Rune(U'q'));
  app.Pump();
  // A key the capture swallows counts as handled, because the capture may have changed what is on
  // screen, so it earns one frame.
  EXPECT_EQ(screen->ShowCount(), shows + 1);

  app.SetFocus(nullptr);  // given back, but nobody takes it
  app.PostEvent(Rune(U'x'));
  app.Pump();
  EXPECT_EQ(screen->ShowCount(), shows + 1);
}

TEST_F(ApplicationTest, SetFocusNoneLeavesKeysUnhandled) {
  auto probe = std::make_shared<KeyProbe>();
  app.SetRoot(probe, true);
  // SetRoot has already focused the probe; passing null must blur it and leave no widget to take
  // keys.
  app.SetFocus(nullptr);
  EXPECT_FALSE(probe->HasFocus());
  ASSERT_TRUE(app.Start());
  app.PostEvent(Rune(U'x'));
  app.Pump();
  EXPECT_TRUE(probe->keys.empty());
}

// Ctrl-C stops the application when it comes out of the input capture (given back, or made
// from another key there), not when the capture swallows it or makes it another key; a
// stopped application has given the terminal back.
TEST(ApplicationCtrlCTest, StopsOnlyWhenTheCaptureGivesItBack) {
  using Capture = std::function<std::optional<KeyEvent>(const KeyEvent&)>;
  struct Case {
    const char* name;
    Capture capture;  // null: none set
    KeyEvent key;
    bool stops;
    std::vector<KeyEvent> widget_gets;  // while it runs on
  };
  const Case cases[] = {
      {"no capture", nullptr, CtrlC(), true, {}},
      {"given back",
       [](const KeyEvent& ev) -> std::optional<KeyEvent> { return ev; },
       CtrlC(),
       true,
       {}},
      {"swallowed",
       [](const KeyEvent&) -> std::optional<KeyEvent> { return std::nullopt; },
       CtrlC(),
       false,
       {}},
      {"made another key",
       [](const KeyEvent&) -> std::optional<KeyEvent> { return Rune(U'x'); },
       CtrlC(),
       false,
       {Rune(U'x')}},
      {"made from another key",
       [](const KeyEvent& ev) -> std::optional<KeyEvent> { return ev.rune == U'q' ? CtrlC() : ev; },
       Rune(U'q'),
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<clock::ManualClock>();
    auto screen = std::make_shared<term::MemoryScreen>(20, 5);
    Application app{clock};
    app.SetScreen(screen).SetFrameInterval(0ms);
    auto probe = std::make_shared<KeyProbe>();
    app.SetRoot(probe, true);
    if (c.capture) app.SetInputCapture(c.capture);
    ASSERT_TRUE(app.Start());
    app.PostEvent(c.key);
    EXPECT_EQ(app.Pump(), !c.stops);
    EXPECT_EQ(screen->Initialized(), !c.stops) << "terminal given back only on a stop";
    EXPECT_EQ(app.GetScreen() == nullptr, c.stops);
    if (!c.stops) {
      EXPECT_EQ(probe->keys, c.widget_gets);
    }
    app.Stop();  // harmless after a stop
  }
}

TEST_F(ApplicationTest, ResizesAreThrottledInVirtualTime) {
  std::vector<std::pair<int, int>> calls;
  app.SetAfterResizeFunc([&](int w, int h) { calls.emplace_back(w, h); });
  app.SetRoot(std::make_shared<Box>(), true);
  ASSERT_TRUE(app.Start());

  // Changes the screen before posting the event, so that the application finds the new size when
  // Pump handles it.
  auto resize = [&](int w, int h) {
    screen->Resize(w, h);
    app.PostEvent(term::ResizeEvent{w, h});
    app.Pump();
  };
  resize(30, 6);  // nothing handled recently: at once
  EXPECT_THAT(calls, ElementsAre(std::pair(30, 6)));

  // Ten more within 100 ms: one call, 200 ms after the last, with the final size.
  for (int i = 1; i <= 10; ++i) {
    // Counted from the first resize, event i comes at i * 10 ms with width 30 + i, so the last
    // comes at 100 ms with width 40. Each one restarts the wait: at 299 ms the call is still
    // pending and at 300 ms it is made.
    clock->Advance(10ms);
    resize(30 + i, 6);
  }
  clock->Advance(199ms);
  app.Pump();
  EXPECT_EQ(calls.size(), 1u);
  clock->Advance(1ms);
  app.Pump();
  EXPECT_THAT(calls, ElementsAre(std::pair(30, 6), std::pair(40, 6)));
  // A long quiet stretch must bring no further call, since the delayed one has used up the pending
  // size.
  clock->Advance(1s);
  app.Pump();
  EXPECT_EQ(calls.size(), 2u);

  // Once 200 ms have passed, the next one is handled at once again.
  resize(50, 7);
  EXPECT_EQ(calls.back(), std::pair(50, 7));
}

TEST_F(ApplicationTest, ClickIsPressAndReleaseOverTheSameButton) {
  int first = 0, second = 0;
  auto a = std::make_shared<Button>("A");
  auto b = std::make_shared<Button>("B");
  a->SetSelectedFunc([&] { ++first; });
  b->SetSelectedFunc([&] { ++second; });
  auto grid = std::make_shared<Grid>();
  // The column of size 0 takes the width that the fixed column of 5 leaves.
  grid->SetColumns({5, 0}).SetRows({1});
  grid->AddItem(a, 0, 0, 1, 1, 0, 0, false).AddItem(b, 0, 1, 1, 1, 0, 0, false);
  app.SetRoot(grid, true);
  ASSERT_TRUE(app.Start());  // lays the buttons out: A at x 0-4, B from x 5 on, in row 4 (against
                             // the bottom)
  ASSERT_EQ(a->GetRect(), (Rect{0, 4, 5, 1}));

  // Row 4 is where both buttons lie. Pumping after every event handles the press before the
  // release is even posted.
  auto mouse = [&](int x, term::ButtonMask buttons) {
    app.PostEvent(term::MouseEvent{x, 4, buttons, term::kModNone});
    app.Pump();
  };
  mouse(1, term::kButton1);
  // The pointer moved one cell between press and release but is still over A, so this is a click.
  mouse(2, term::kButtonNone);
  EXPECT_EQ(first, 1);

  mouse(1, term::kButton1);
  // The press belongs to A and the release happens over B, so neither button may count it as a
  // click.
  mouse(7, term::kButtonNone);  // released over B
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);

  mouse(7, term::kButton1);
  mouse(7, term::kButtonNone);
  EXPECT_EQ(second, 1);
}

TEST_F(ApplicationTest, MouseActionsAndTargetWhileHeld) {
  auto grid = std::make_shared<Grid>();
  struct Probe : Box {
    std::vector<unsigned> actions;
    MouseHandlerFn MouseHandler() override {
      // Records the action bits, which the application works out by comparing each raw event with
      // the one before it; the screen reports just a position and the buttons held.
      return WrapMouseHandler([this](const MouseEvent& ev) { actions.push_back(ev.action); });
    }
  };
  auto left = std::make_shared<Probe>(), right = std::make_shared<Probe>();
  grid->SetColumns({10, 10});
  grid->AddItem(left, 0, 0, 1, 1, 0, 0, false).AddItem(right, 0, 1, 1, 1, 0, 0, false);
  app.SetRoot(grid, true);
  ASSERT_TRUE(app.Start());
  // The first event is both a move and a press. The next two are moves with the button held, the
  // fourth stays at x 15 and so is a release alone, and the fifth is a move with no button down,
  // which goes to the widget under the pointer.
  for (auto [x, buttons] : {std::pair{2, term::kButton1},
                            {3, term::kButton1},
                            {15, term::kButton1},
                            {15, term::kButtonNone},
                            {16, term::kButtonNone}})
    app.PostEvent(term::MouseEvent{x, 1, static_cast<term::ButtonMask>(buttons), term::kModNone});
  app.Pump();
  // The left probe keeps the events while the button is held, even over the right one.
  EXPECT_THAT(left->actions,
              ElementsAre(kMouseMove | kMouseDown, kMouseMove, kMouseMove, kMouseUp));
  EXPECT_THAT(right->actions, ElementsAre(kMouseMove));
}

TEST_F(ApplicationTest, ApplicationMouseCaptureCanConsume) {
  int clicks = 0;
  auto button = std::make_shared<Button>("A");
  button->SetSelectedFunc([&] { ++clicks; });
  app.SetRoot(button, true);
  // The application's capture runs before any widget sees the event. The press and release below
  // lie on the button, which fills the screen as root, and would otherwise make a click.
  app.SetMouseCapture([](const MouseEvent&) -> std::optional<MouseEvent> { return std::nullopt; });
  ASSERT_TRUE(app.Start());
  app.PostEvent(term::MouseEvent{1, 1, term::kButton1, term::kModNone});
  app.PostEvent(term::MouseEvent{1, 1, term::kButtonNone, term::kModNone});
  app.Pump();
  EXPECT_EQ(clicks, 0);
}

TEST_F(ApplicationTest, QueuedUpdatesRunInOrderAndDraw) {
  std::vector<int> order;
  auto box = std::make_shared<Box>();
  app.SetRoot(box, true);
  ASSERT_TRUE(app.Start());
  int shows = screen->ShowCount();
  app.QueueUpdate([&] { order.push_back(1); });
  app.PostEvent(Rune(U'x'));
  // Queued after the key, yet handled in the same Pump, so its draw request joins the one the key
  // makes.
  app.QueueUpdateDraw([&] {
    order.push_back(2);
    box->SetBackgroundColor(term::kRed);
  });
  app.Pump();
  EXPECT_THAT(order, ElementsAre(1, 2));
  EXPECT_EQ(screen->ShowCount(), shows + 1);  // the key and the update: one frame
  // The frame is drawn after the last update has run, so it already shows the colour set there.
  EXPECT_EQ(screen->StyleAt(0, 0).bg, term::kRed);
}

// With the real frame limit: bursts of work between two frames give one draw and one flush,
// frames come at most once per interval, and nothing is drawn when nobody asked.
class ApplicationFrameTest : public ::testing::Test {
 protected:
  // Leaves the frame interval at its default, unlike the fixture above. The frame Start draws
  // begins the first interval, and start_shows keeps it out of the counts.
  void SetUp() override {
    app.SetScreen(screen);
    app.SetRoot(box, true);
    ASSERT_TRUE(app.Start());
    start_shows = screen->ShowCount();
  }
  // Frames shown since Start. The application's own Frames also counts the one from Start, which
  // is why the burst test expects 2 there and 1 here.
  int Frames() const { return screen->ShowCount() - start_shows; }

  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<term::MemoryScreen> screen = std::make_shared<term::MemoryScreen>(20, 5);
  std::shared_ptr<Box> box = std::make_shared<Box>();
  Application app{clock};
  int start_shows = 0;
};

TEST_F(ApplicationFrameTest, BurstGivesOneFrameAfterTheIntervalAndIdleGivesNone) {
  EXPECT_EQ(start_shows, 1);
  int runs = 0;
  for (int i = 0; i < 1000; ++i) {
    app.QueueUpdateDraw([&] { ++runs; });
    app.Draw();
  }
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) app.Draw();  // from another thread: one wake-up
  });
  // Joined before the Pump, so that every request from the other thread is in by the time frames
  // are counted.
  other.join();
  app.Pump();
  EXPECT_EQ(runs, 1000);
  EXPECT_EQ(Frames(), 0) << "the first frame was just drawn";
  // Stops one nanosecond short of the interval: the updates have run, but their frame is still
  // held back. The next nanosecond releases it, so a frame is due exactly at the interval.
  clock->Advance(Application::kFrameInterval - 1ns);
  app.Pump();
  EXPECT_EQ(Frames(), 0);
  clock->Advance(1ns);
  app.Pump();
  EXPECT_EQ(Frames(), 1);
  EXPECT_EQ(app.Frames(), 2u);

  // The frame just drawn answered all the earlier requests, so time alone must not cause another.
  clock->Advance(10s);  // nothing asked: nothing drawn
  app.Pump();
  EXPECT_EQ(Frames(), 1);

  // Long after the last frame a request is drawn at once.
  app.QueueUpdateDraw([] {});
  app.Pump();
  EXPECT_EQ(Frames(), 2);
}

TEST_F(ApplicationFrameTest, SteadyStreamIsCappedAtSixtyFramesPerSecond) {
  // Four keys per frame interval for one second of virtual time.
  app.SetInputCapture([](const KeyEvent&) -> std::optional<KeyEvent> { return std::nullopt; });
  // Swallowed keys still ask for a redraw. At four per interval, 240 keys span about 60 intervals.
  for (int i = 0; i < 240; ++i) {
    app.PostEvent(Rune(U'x'));
    app.Pump();
    // The extra nanosecond offsets the rounding down of the division, so that four steps do not
    // fall short of one interval.
    clock->Advance(Application::kFrameInterval / 4 + 1ns);
  }
  app.Pump();
  // One frame of slack below 60, since the interval that Start opened must pass before the first
  // capped frame.
  EXPECT_GE(Frames(), 59);
  EXPECT_LE(Frames(), 60);
}

TEST_F(ApplicationTest, FocusPassesThroughContainers) {
  auto inner = std::make_shared<KeyProbe>();
  auto grid = std::make_shared<Grid>();
  grid->AddItem(std::make_shared<Box>(), 0, 0, 1, 1, 0, 0, false);
  // The last argument marks the child that gets the focus when the grid is given it; the plain box
  // added first does not ask for it.
  grid->AddItem(inner, 1, 0, 1, 1, 0, 0, true);
  app.SetRoot(grid, true);
  EXPECT_EQ(app.GetFocus(), inner);
  EXPECT_TRUE(inner->HasFocus());
  auto other = std::make_shared<KeyProbe>();
  // This probe is not part of the root's tree; focus still moves to it, and the old holder is
  // blurred.
  app.SetFocus(other);
  EXPECT_FALSE(inner->HasFocus());
  EXPECT_TRUE(other->HasFocus());
}

// A screen that cannot be opened, as when there is no terminal. Run must hand the error back as a
// result and not throw.
class FailingScreen : public term::MemoryScreen {
 public:
  std::expected<void, Error> Init() override { return std::unexpected(Error{"no terminal"}); }
};

TEST_F(ApplicationTest, RunGivesTheScreensError) {
  app.SetScreen(std::make_shared<FailingScreen>());
  auto result = app.Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().What(), "no terminal");
  EXPECT_EQ(app.GetScreen(), nullptr);

  // The other way to fail: the function that should make the screen gives an error, so there is no
  // screen to initialise at all.
  Application none(clock, [] {
    return std::expected<std::shared_ptr<term::Screen>, Error>(
        std::unexpected(Error{"cannot open"}));
  });
  EXPECT_EQ(none.Run().error().What(), "cannot open");
}

TEST_F(ApplicationTest, FaultInTheLoopGivesTheTerminalBack) {
  app.SetRoot(std::make_shared<Box>(), true);
  // Queued before Run and thrown inside the loop. The exception must reach Run's caller with its
  // type intact, after the screen has been shut down.
  app.QueueUpdate([] { throw std::runtime_error("boom"); });
  EXPECT_THROW((void)app.Run(), std::runtime_error);
  EXPECT_FALSE(screen->Initialized());

  // Also when the very first draw fails.
  struct Faulty : Box {
    void Draw(term::Screen&) override { throw std::logic_error("bad widget"); }
  };
  auto again = std::make_shared<term::MemoryScreen>(10, 2);
  Application other(clock);
  other.SetScreen(again).SetRoot(std::make_shared<Faulty>(), true);
  EXPECT_THROW((void)other.Run(), std::logic_error);
  EXPECT_FALSE(again->Initialized());
}

// The real loop: a poller thread reads the screen, other threads queue updates.
TEST_F(ApplicationTest, RunOnItsOwnThreadWithPollerAndQueuedUpdates) {
  auto probe = std::make_shared<KeyProbe>();
  app.SetRoot(probe, true);
  app.EnableMouse();
  int counter = 0;  // touched only on the application's thread
  std::thread loop([&] { EXPECT_TRUE(app.Run()); });

  screen->InjectRune(U'a');
  screen->InjectRune(U'b');
  std::thread writer([&] {
    // Three times the queue's capacity, so the writer can run into a full queue and has to wait
    // for the loop to make room.
    for (int i = 0; i < 3 * static_cast<int>(Application::kQueueSize); ++i)
      app.QueueUpdate([&] { ++counter; });
    // Queued last, so the Ctrl-C that ends the loop is injected after every counter update has
    // run. The mouse check sits here because the screen is in use at this point.
    app.QueueUpdate([&] {
      EXPECT_TRUE(screen->MouseEnabled());
      screen->InjectKey(term::kKeyCtrlC, 3, term::kModCtrl);
    });
  });
  writer.join();
  // After this join the test may read counter and the probe's keys without a lock, since the loop
  // thread that wrote them is gone.
  loop.join();
  EXPECT_EQ(counter, 3 * static_cast<int>(Application::kQueueSize));
  // The Ctrl-C that stops the loop is also delivered to the focused widget.
  EXPECT_THAT(probe->keys, ElementsAre(Rune(U'a'), Rune(U'b'), CtrlC()));
  EXPECT_FALSE(screen->Initialized());
}

TEST_F(ApplicationTest, UpdatesAfterTheEndAreDroppedWithoutWaiting) {
  app.SetRoot(std::make_shared<Box>(), true);
  app.QueueUpdate([&] { app.Stop(); });
  ASSERT_TRUE(app.Run());
  int ran = 0;
  // A drawing thread that keeps queueing after the end must not hang on the full queue.
  std::thread late([&] {
    // More than the queue can hold with nobody left to empty it: a call that waited for room would
    // never return and the join below would hang.
    for (std::size_t i = 0; i < 3 * Application::kQueueSize; ++i)
      app.QueueUpdateDraw([&] { ++ran; });
  });
  late.join();
  EXPECT_EQ(ran, 0);
}

TEST_F(ApplicationTest, UpdateQueuedFromTheLoopThreadNeverWaitsForItself) {
  app.SetRoot(std::make_shared<Box>(), true);
  int ran = 0;
  app.QueueUpdate([&] {
    // More than the queue holds, from the thread that empties it.
    for (std::size_t i = 0; i < 2 * Application::kQueueSize; ++i) app.QueueUpdate([&] { ++ran; });
    // Stop goes in behind all the counting updates. They must run in the order queued, or the loop
    // would end with the count short.
    app.QueueUpdate([&] { app.Stop(); });
  });
  ASSERT_TRUE(app.Run());
  EXPECT_EQ(ran, 2 * static_cast<int>(Application::kQueueSize));
}

}  // namespace
}  // namespace quadrel::toolkit
