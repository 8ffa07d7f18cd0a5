/*
 * Keeps a grid of cells in memory in place of a terminal. Drawing calls change the working cells,
 * and a show copies them whole into a second grid, so the text can be read both as drawn and as
 * last shown. Input goes through a queue: injected keys, mouse events and resizes are posted to
 * it, and a poll blocks until one is there or the screen is finished. One mutex guards all this
 * state and isn't recursive, so a method that calls another locking method must not hold it at
 * that moment.
 */
#include "toolkit/term/memory_screen.h"

#include <algorithm>

#include "toolkit/term/width.h"

namespace quadrel::term {

// Negative sizes become 0, giving an empty grid. The cells are sized from the members, not the
// arguments, which relies on width_ and height_ being declared before cells_.
MemoryScreen::MemoryScreen(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<size_t>(width_) * height_),
      shown_(cells_) {}

std::expected<void, Error> MemoryScreen::Init() {
  std::lock_guard lock(mu_);
  initialized_ = true;
  finished_ = false;
  return {};
}

void MemoryScreen::Fini() {
  {
    std::lock_guard lock(mu_);
    // Only an initialised screen becomes finished; a Fini without an Init before it leaves
    // PollEvent waiting.
    if (initialized_) finished_ = true;
    initialized_ = false;
    mouse_ = false;
  }
  cv_.notify_all();
}

Size MemoryScreen::GetSize() const {
  std::lock_guard lock(mu_);
  return {width_, height_};
}

void MemoryScreen::SetContent(int x, int y, std::string_view cluster, Style style) {
  std::lock_guard lock(mu_);
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // Cells lie row by row: on a screen 80 wide, x 3 and y 2 give index 2 * 80 + 3 = 163.
  cells_[static_cast<size_t>(y) * width_ + x] = Cell{CleanCluster(cluster), style};
}

Cell MemoryScreen::GetContent(int x, int y) const {
  std::lock_guard lock(mu_);
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Cell{};
  return cells_[static_cast<size_t>(y) * width_ + x];
}

void MemoryScreen::Fill(std::string_view cluster, Style style) {
  Cell cell{CleanCluster(cluster), style};
  std::lock_guard lock(mu_);
  std::fill(cells_.begin(), cells_.end(), cell);
}

void MemoryScreen::Show() {
  std::lock_guard lock(mu_);
  shown_ = cells_;
  ++shows_;
}

void MemoryScreen::Sync() { Show(); }

void MemoryScreen::ShowCursor(int x, int y) {
  std::lock_guard lock(mu_);
  cursor_ = {x, y};
}

void MemoryScreen::HideCursor() {
  std::lock_guard lock(mu_);
  cursor_.reset();
}

void MemoryScreen::EnableMouse() {
  std::lock_guard lock(mu_);
  mouse_ = true;
}

void MemoryScreen::DisableMouse() {
  std::lock_guard lock(mu_);
  mouse_ = false;
}

std::optional<Event> MemoryScreen::PollEvent() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_ || !events_.empty(); });
  // Finishing wins over queued events: they are not delivered, but stay in the queue.
  if (finished_) return std::nullopt;
  Event ev = events_.front();
  events_.pop_front();
  return ev;
}

bool MemoryScreen::PostEvent(const Event& ev) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    events_.push_back(ev);
  }
  cv_.notify_all();
  return true;
}

void MemoryScreen::Beep() {
  std::lock_guard lock(mu_);
  ++beeps_;
}

int MemoryScreen::Colors() const {
  std::lock_guard lock(mu_);
  return colors_;
}

// The caller must hold mu_. Stepping by cluster width skips the cells a wide cluster covers,
// whatever they contain. With 5 columns, a cluster of width 2 fits at x 3 (3 + 2 = 5) but becomes
// a blank at x 4.
std::string MemoryScreen::RowOf(const std::vector<Cell>& cells, int y) const {
  std::string out;
  for (int x = 0; x < width_;) {
    const Cell& c = cells[static_cast<size_t>(y) * width_ + x];
    int w = ClusterWidth(c.cluster);
    if (w <= 0) {
      out += ' ';  // a lone zero-width cluster sits on a blank, as on a terminal
      out += c.cluster;
      w = 1;
    } else if (x + w > width_) {
      out += ' ';  // a wide cluster in the last column cannot be shown
      w = 1;
    } else {
      out += c.cluster;
    }
    x += w;
  }
  return out;
}

std::string MemoryScreen::ToString() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (int y = 0; y < height_; ++y) out += RowOf(cells_, y) + "\n";
  return out;
}

std::string MemoryScreen::ShownString() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (int y = 0; y < height_; ++y) out += RowOf(shown_, y) + "\n";
  return out;
}

std::string MemoryScreen::Row(int y, bool trim) const {
  std::lock_guard lock(mu_);
  if (y < 0 || y >= height_) return "";
  std::string row = RowOf(cells_, y);
  // For an all-blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is
  // erased.
  if (trim) row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

Style MemoryScreen::StyleAt(int x, int y) const { return GetContent(x, y).style; }

void MemoryScreen::Resize(int width, int height) {
  {
    std::lock_guard lock(mu_);
    width = std::max(width, 0);
    height = std::max(height, 0);
    std::vector<Cell> next(static_cast<size_t>(width) * height);
    for (int y = 0; y < std::min(height, height_); ++y)
      for (int x = 0; x < std::min(width, width_); ++x)
        next[static_cast<size_t>(y) * width + x] = cells_[static_cast<size_t>(y) * width_ + x];
    cells_ = std::move(next);
    // The shown text is blank after a resize until the next Show.
    shown_.assign(cells_.size(), Cell{});
    width_ = width;
    height_ = height;
  }
  // Posted after the lock is released, since PostEvent takes it again; the event carries the
  // clamped size.
  PostEvent(ResizeEvent{width, height});
}

void MemoryScreen::InjectKey(Key key, char32_t rune, ModMask mods, KeyKind kind) {
  if (rune == 0 && (key < 32 || key == kKeyBackspace2)) rune = static_cast<char32_t>(key);
  PostEvent(KeyEvent{key, rune, mods, kind});
}

void MemoryScreen::InjectMouse(int x, int y, ButtonMask buttons, ModMask mods) {
  PostEvent(MouseEvent{x, y, buttons, mods});
}

std::optional<std::pair<int, int>> MemoryScreen::Cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

int MemoryScreen::ShowCount() const {
  std::lock_guard lock(mu_);
  return shows_;
}

int MemoryScreen::BeepCount() const {
  std::lock_guard lock(mu_);
  return beeps_;
}

bool MemoryScreen::MouseEnabled() const {
  std::lock_guard lock(mu_);
  return mouse_;
}

bool MemoryScreen::Initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

void MemoryScreen::SetColors(int colors) {
  std::lock_guard lock(mu_);
  colors_ = colors;
}

KeyEventSupport MemoryScreen::KeyEvents() const {
  std::lock_guard lock(mu_);
  return key_events_;
}

void MemoryScreen::SetKeyEvents(KeyEventSupport support) {
  std::lock_guard lock(mu_);
  key_events_ = support;
}

}  // namespace quadrel::term
