#pragma once
// Test helpers for playfields: a matrix on a manual clock whose sinks record every signal
// in order, and pictures of cells.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pkg/clock/manual_clock.h"
#include "pkg/event/event.h"
#include "pkg/mino/bag.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/mino.h"

namespace quadrel::mino::testing {

inline const Mino kT{{0, 0}, {1, 0}, {2, 0}, {1, 1}};
inline const Mino kO{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
inline const Mino kI{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
inline const Mino kDot{{0, 0}};

// A bar of n cells standing upright.
inline Mino Column(int n) {
  Mino m;
  for (int y = 0; y < n; ++y) m.Points.push_back({0, y});
  return m;
}

// Every signal a matrix gave, in order: "move", "draw", or the event's kind, with the
// lines for garbage ("SendGarbageEvent:2") and the message for a plain Event.
struct Recorder {
  std::vector<std::string> signals;
  std::vector<event::AnyEvent> events;
};

inline std::shared_ptr<Matrix> NewRecordedMatrix(const std::shared_ptr<clock::ManualClock>& clk,
                                                 const std::shared_ptr<Recorder>& rec,
                                                 std::int32_t w = 10, std::int32_t h = 20,
                                                 std::int32_t b = 4,
                                                 MatrixType type = MatrixPlayfield) {
  auto m = NewMatrix(
      w, h, b,
      [rec](event::AnyEvent e) {
        std::string s = event::KindName(e);
        if (auto* g = std::get_if<event::SendGarbageEvent>(&e)) s += ":" + std::to_string(g->Lines);
        if (auto* p = std::get_if<event::Event>(&e)) s += ":" + p->Message;
        rec->signals.push_back(s);
        rec->events.push_back(std::move(e));
      },
      [rec](event::DrawObject d) {
        rec->signals.push_back(d == event::DrawObject::DrawPlayerMatrix ? "draw" : "draw-other");
      },
      type, clk);
  m->SetMoveSink([rec] { rec->signals.push_back("move"); });
  return m;
}

// Fills cells from a picture, top row first, its last line at row `bottom`: '.' empty,
// 'g' garbage, any other character a solid yellow cell.
inline void Paint(Matrix& m, std::int32_t bottom, const std::vector<std::string>& rows) {
  std::lock_guard lock(m);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t y = bottom + static_cast<std::int64_t>(rows.size() - 1 - i);
    for (std::size_t x = 0; x < rows[i].size(); ++x) {
      const char c = rows[i][x];
      const Block b = c == '.' ? BlockEmpty : c == 'g' ? BlockGarbage : BlockSolidYellow;
      m.M[static_cast<std::size_t>(static_cast<std::int64_t>(x) + y * m.W)] = b;
    }
  }
}

// The cells of rows top..bottom as a picture in Paint's alphabet ('#' for a solid cell,
// 'g' garbage, 'h' a ghost code, '?' anything else), overlay ignored.
inline std::vector<std::string> Picture(const Matrix& m, std::int32_t top, std::int32_t bottom) {
  std::lock_guard lock(m);
  std::vector<std::string> out;
  for (std::int64_t y = top; y >= bottom; --y) {
    std::string row;
    for (std::int64_t x = 0; x < m.W; ++x) {
      const Block b = m.M[static_cast<std::size_t>(x + y * m.W)];
      row.push_back(b == BlockEmpty     ? '.'
                    : b == BlockGarbage ? 'g'
                    : IsSolid(b)        ? '#'
                    : IsGhost(b)        ? 'h'
                                        : '?');
    }
    out.push_back(row);
  }
  return out;
}

// A bag that deals only this shape, holes from the given seed.
inline std::shared_ptr<Bag> OnlyBag(const Mino& shape, std::int64_t seed = 1) {
  return NewBag(seed, {shape}, 10);
}

}  // namespace quadrel::mino::testing
