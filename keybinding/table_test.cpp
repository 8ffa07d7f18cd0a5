/*
 * Checks the table from binding to capture: which events reach a handler, how keys are rewritten
 * when bound, what Capture hands back, and that a writer waits while a handler runs. The first
 * three tests stay on one thread. The last sets a capturing thread against a binding thread, with
 * promises to hold the handler open and the futex probe to see the writer blocked inside the
 * table.
 */
#include "keybinding/table.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/futex_wait_testing.h"

namespace quadrel::keybinding {
namespace {

using term::KeyEvent;

// A handler that records the events it gets and swallows them.
struct Recorder {
  std::vector<KeyEvent> got;
  // The handler keeps a pointer to this recorder, so the recorder must stay in place for as long
  // as the table may call it.
  Handler Swallow() {
    return [this](const KeyEvent& ev) -> std::optional<KeyEvent> {
      got.push_back(ev);
      return std::nullopt;
    };
  }
};

// Binds each name as setKeyBinds does and checks which terminal events reach the handler.
TEST(ConfigurationTest, DecodedNamesCatchTheEventsTheTerminalSends) {
  // Letter case matters for a bare letter but not with Ctrl: "z" and "Z" are separate keys, while
  // "Ctrl+a" and "CTRL+A" both catch the Ctrl-A event.
  const struct {
    std::string name;
    KeyEvent caught;
    KeyEvent passed;  // a near miss that stays unbound
  } cases[] = {
      {"shift+tab", {term::kKeyBacktab, 0, 0}, {term::kKeyTab, 9, 0}},
      {"Ctrl+a", {term::kKeyCtrlA, 1, term::kModCtrl}, {term::kKeyRune, U'a', 0}},
      {"CTRL+A", {term::kKeyCtrlA, 1, term::kModCtrl}, {term::kKeyRune, U'A', 0}},
      {"z", {term::kKeyRune, U'z', 0}, {term::kKeyRune, U'Z', 0}},
      {"Z", {term::kKeyRune, U'Z', 0}, {term::kKeyRune, U'z', 0}},
      {"Up", {term::kKeyUp, 0, 0}, {term::kKeyUp, 0, term::kModShift}},
      {"Alt++", {term::kKeyRune, U'+', term::kModAlt}, {term::kKeyRune, U'+', 0}},
      {"space", {term::kKeyRune, U' ', 0}, {term::kKeyCtrlSpace, 0, term::kModCtrl}},
      {"Backspace", {term::kKeyBackspace2, 127, 0}, {term::kKeyBackspace, 8, 0}},
      {"Esc", {term::kKeyEsc, 27, 0}, {term::kKeyRune, U'[', term::kModAlt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each row keeps an earlier binding from catching a later near miss, as "z"
    // would catch the miss of "Z".
    Configuration table;
    Recorder rec;
    auto key = Decode(c.name);
    ASSERT_TRUE(key.has_value()) << key.error().What();
    table.Set(*key, rec.Swallow());
    EXPECT_EQ(table.Capture(c.caught), std::nullopt);
    EXPECT_EQ(table.Capture(c.passed), c.passed);
    // One recorded event after two captures shows that the near miss did not run the handler; the
    // assertion also guards the index below.
    ASSERT_EQ(rec.got.size(), 1u);
    EXPECT_EQ(rec.got[0], c.caught);
  }
}

TEST(ConfigurationTest, SetKeyAndSetRuneNormalise) {
  Configuration table;
  Recorder rec;
  table.SetKey(0, term::kKeyCtrlA, rec.Swallow());              // Ctrl is added
  table.SetKey(term::kModShift, term::kKeyTab, rec.Swallow());  // becomes Backtab
  table.SetRune(0, U'\t', rec.Swallow());                       // the Tab key
  table.SetRune(0, U'\n', rec.Swallow());                       // the Enter key
  table.SetRune(term::kModCtrl, U'B', rec.Swallow());           // Ctrl-B
  table.SetKey(0, term::kKeyEsc, rec.Swallow());                // Esc keeps no Ctrl
  const KeyEvent events[] = {
      {term::kKeyCtrlA, 1, term::kModCtrl},
      {term::kKeyBacktab, 0, 0},
      {term::kKeyTab, 9, 0},
      {term::kKeyEnter, 13, 0},
      {term::kKeyCtrlB, 2, term::kModCtrl},
      {term::kKeyEsc, 27, 0},
  };
  for (const auto& ev : events)
    EXPECT_EQ(table.Capture(ev), std::nullopt) << term::DescribeEvent(ev);
  // The six bindings share one recorder, so six records for six events show that each press ran a
  // handler once.
  EXPECT_EQ(rec.got.size(), std::size(events));
}

TEST(ConfigurationTest, CaptureGivesWhatTheHandlerGivesAndLaterBindingsReplace) {
  Configuration table;
  EXPECT_EQ(table.Capture(std::nullopt), std::nullopt);
  const KeyEvent x{term::kKeyRune, U'x', 0};
  EXPECT_EQ(table.Capture(x), x);

  table.SetRune(0, U'x', [](const KeyEvent&) -> std::optional<KeyEvent> { return std::nullopt; });
  EXPECT_EQ(table.Capture(x), std::nullopt);
  // Passing on a changed event reaches the caller.
  const KeyEvent changed{term::kKeyUp, 0, 0};
  // The handler refers to the local event, which outlives the captures below.
  table.SetRune(0, U'x', [&](const KeyEvent&) -> std::optional<KeyEvent> { return changed; });
  EXPECT_EQ(table.Capture(x), changed);

  // Clear leaves nothing bound, named keys or characters; binding works again after it.
  const KeyEvent up{term::kKeyUp, 0, 0};
  table.SetKey(0, term::kKeyUp, [](const KeyEvent&) -> std::optional<KeyEvent> { return {}; });
  table.Clear();
  EXPECT_EQ(table.Capture(x), x);
  EXPECT_EQ(table.Capture(up), up);
  table.SetKey(0, term::kKeyUp, [](const KeyEvent&) -> std::optional<KeyEvent> { return {}; });
  EXPECT_EQ(table.Capture(up), std::nullopt);
}

TEST(ConfigurationTest, BindingWaitsWhileAHandlerRuns) {
  Configuration table;
  std::promise<void> in_handler;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  table.SetRune(0, U'x', [&](const KeyEvent&) -> std::optional<KeyEvent> {
    // A promise can be set once, so this handler must run a single time; a second run would throw.
    in_handler.set_value();
    released.wait();
    return std::nullopt;
  });
  // The async policy forces a thread of its own. A deferred call would not start until get(), and
  // the wait below would never end.
  auto capture = std::async(std::launch::async, [&] {
    return table.Capture(KeyEvent{term::kKeyRune, U'x', 0});
  });
  in_handler.get_future().wait();

  // Set after SetRune returns, so true means that the writer got the lock.
  std::atomic<bool> bound{false};
  std::atomic<pid_t> writer_id{0};
  std::thread writer([&] {
    writer_id = base::testing::ThisThreadId();
    // An empty handler is enough here, since the test is about taking the write lock and not about
    // what gets bound.
    table.SetRune(0, U'y', nullptr);
    bound = true;
  });
  // The writer must not get through while the handler holds the read lock: it waits on the
  // table's lock.
  while (writer_id.load() == 0) std::this_thread::yield();
  // An expectation and not an assertion: leaving the test here would skip release and join, and
  // destroying a joinable thread ends the program.
  EXPECT_TRUE(base::testing::BlocksOnFutexIn(writer_id.load(), &table, sizeof table, [&] {
    return bound.load();
  })) << "the binding did not wait for the handler";
  // Must be read before the release, after which the writer is free to finish at any time.
  EXPECT_FALSE(bound.load());
  release.set_value();
  writer.join();
  EXPECT_TRUE(bound.load());
  EXPECT_EQ(capture.get(), std::nullopt);
}

}  // namespace
}  // namespace quadrel::keybinding
