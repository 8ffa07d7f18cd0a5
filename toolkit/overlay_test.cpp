/*
 * Checks an Overlay of two plain boxes, told apart by background colour when drawn and by separate
 * key lists when keys are pressed. One test reads the painted cells and rectangles as the top is
 * shown, resized and hidden; the other follows focus and keys through the same switch.
 */
#include "toolkit/overlay.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

using ::testing::ElementsAre;

// A box that notes the keys it is given.
std::shared_ptr<Box> Recording(term::Color background, std::vector<char32_t>& keys) {
  auto box = std::make_shared<Box>();
  box->SetBackgroundColor(background);
  // The list is held by reference and must outlive the box, so the tests declare it first.
  // Returning nullopt ends the key's journey here.
  box->SetInputCapture([&keys](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    keys.push_back(ev.rune);
    return std::nullopt;
  });
  return box;
}

// Which of the two backgrounds each cell has: "b" base, "T" top, "." neither.
std::vector<std::string> Painted(const term::MemoryScreen& screen) {
  std::vector<std::string> rows;
  for (int y = 0; y < screen.GetSize().height; ++y) {
    std::string row;
    for (int x = 0; x < screen.GetSize().width; ++x) {
      term::Color bg = screen.StyleAt(x, y).bg;
      row += bg == term::kRed ? 'b' : bg == term::kBlue ? 'T' : '.';
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(OverlayTest, TopIsDrawnCentredOverTheBaseOnlyWhileShown) {
  std::vector<char32_t> base_keys, top_keys;
  auto base = Recording(term::kRed, base_keys);
  auto top = Recording(term::kBlue, top_keys);
  Overlay overlay(base, top);
  overlay.SetTopSize(4, 3).SetRect(0, 0, 8, 5);
  term::MemoryScreen screen(8, 5);
  overlay.Draw(screen);
  EXPECT_THAT(Painted(screen),
              ElementsAre("bbbbbbbb", "bbbbbbbb", "bbbbbbbb", "bbbbbbbb", "bbbbbbbb"));
  // A hidden top is no child, so only the base is listed.
  EXPECT_EQ(overlay.GetChildren().size(), 1u);
  EXPECT_EQ(overlay.TopRect(), Rect{});

  overlay.ShowTop(true).Draw(screen);
  EXPECT_THAT(Painted(screen),
              ElementsAre("bbbbbbbb", "bbTTTTbb", "bbTTTTbb", "bbTTTTbb", "bbbbbbbb"));
  EXPECT_EQ(overlay.TopRect(), (Rect{2, 1, 4, 3}));
  EXPECT_THAT(overlay.GetChildren(), ElementsAre(base, top));

  // Larger than the rectangle: cut to it. Size 0: the whole of it.
  overlay.SetTopSize(20, 0).Draw(screen);
  // The width is min(20, 8) = 8 and the height 0 becomes 5, which leaves no margin.
  EXPECT_EQ(overlay.TopRect(), (Rect{0, 0, 8, 5}));

  overlay.ShowTop(false).Draw(screen);
  EXPECT_EQ(Painted(screen)[2], "bbbbbbbb");
}

TEST(OverlayTest, FocusAndKeysGoToTheTopWhileShown) {
  std::vector<char32_t> base_keys, top_keys;
  auto base = Recording(term::kRed, base_keys);
  auto top = Recording(term::kBlue, top_keys);
  Overlay overlay(base, top);
  PrimitivePtr focused;
  // Only notes the primitive asked for; neither box really gains the focus.
  auto set_focus = [&](PrimitivePtr p) { focused = std::move(p); };
  auto press = [&](char32_t r) {
    overlay.InputHandler()(term::KeyEvent{term::kKeyRune, r, term::kModNone}, set_focus);
  };
  overlay.Focus(set_focus);
  EXPECT_EQ(focused, base);
  press(U'a');
  overlay.ShowTop(true);
  overlay.Focus(set_focus);
  EXPECT_EQ(focused, top);
  press(U'b');
  overlay.ShowTop(false);
  // Focus() is not called again after hiding, yet the key reaches the base: routing depends on the
  // shown state, not on who was focused.
  press(U'c');
  EXPECT_THAT(base_keys, ElementsAre(U'a', U'c'));
  EXPECT_THAT(top_keys, ElementsAre(U'b'));
}

}  // namespace
}  // namespace quadrel::toolkit
