#pragma once
// An in-memory screen for tests: the same interface as the terminal, with the cells, cursor and
// flushes readable and input events injectable.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/term/screen.h"

namespace quadrel::term {

class MemoryScreen : public Screen {
 public:
  explicit MemoryScreen(int width = 80, int height = 25);

  std::expected<void, Error> Init() override;
  void Fini() override;
  Size GetSize() const override;
  void SetContent(int x, int y, std::string_view cluster, Style style) override;
  Cell GetContent(int x, int y) const override;
  void Fill(std::string_view cluster, Style style) override;
  void Show() override;
  void Sync() override;
  void ShowCursor(int x, int y) override;
  void HideCursor() override;
  void EnableMouse() override;
  void DisableMouse() override;
  std::optional<Event> PollEvent() override;
  bool PostEvent(const Event& ev) override;
  void Beep() override;
  int Colors() const override;
  KeyEventSupport KeyEvents() const override;

  // The text as shown, one line per row, each line ending in "\n". A wide cluster takes the
  // place of the cells it covers, so each line is as wide on screen as the screen.
  std::string ToString() const;
  // One row as in ToString, without the newline; trailing spaces dropped when trim is set.
  std::string Row(int y, bool trim = false) const;
  // The style of the cell at x, y.
  Style StyleAt(int x, int y) const;

  // Changes the size (cells are kept where they fit) and queues a resize event.
  void Resize(int width, int height);
  // Queues input; the event is delivered as given (a real terminal sets kModCtrl on control
  // keys other than Backspace, Tab, Enter and Esc). A control key's rune defaults to its code.
  void InjectKey(Key key, char32_t rune = 0, ModMask mods = kModNone,
                 KeyKind kind = KeyKind::kPress);
  void InjectRune(char32_t rune, ModMask mods = kModNone) { InjectKey(kKeyRune, rune, mods); }
  void InjectMouse(int x, int y, ButtonMask buttons, ModMask mods = kModNone);

  // The cursor as last set: nullopt when hidden.
  std::optional<std::pair<int, int>> Cursor() const;
  // The cells as they were at the last Show, as ToString gives them.
  std::string ShownString() const;
  int ShowCount() const;  // Show and Sync calls so far
  int BeepCount() const;
  bool MouseEnabled() const;
  bool Initialized() const;  // between Init and Fini
  void SetColors(int colors);
  void SetKeyEvents(KeyEventSupport support);

 private:
  std::string RowOf(const std::vector<Cell>& cells, int y) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int width_, height_;
  std::vector<Cell> cells_;
  std::vector<Cell> shown_;
  std::deque<Event> events_;
  bool initialized_ = false;
  bool finished_ = false;
  bool mouse_ = false;
  std::optional<std::pair<int, int>> cursor_;
  int shows_ = 0;
  int beeps_ = 0;
  int colors_ = 1 << 24;
  KeyEventSupport key_events_ = KeyEventSupport::kAbsent;
};

}  // namespace quadrel::term
