// Arbitrary bytes as colour markup. The first two bytes pick a width and how a text view
// receives the rest. Checks, besides memory safety: escaped text shows exactly as given;
// wrapped lines fit their width; printing stays in its cells; a text view shows the same
// whether the text arrives at once or split at arbitrary points.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/markup.h"
#include "toolkit/print.h"
#include "toolkit/term/memory_screen.h"
#include "toolkit/text_view.h"
#include "tools/fuzz/fuzz_check.h"

namespace {

using namespace quadrel;

using quadrel::fuzz::Check;

std::string Shown(toolkit::TextView& view, int width, int height) {
  term::MemoryScreen screen(width, height);
  view.SetRect(0, 0, width, height);
  view.Draw(screen);
  return screen.ToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int width = 1 + data[0] % 40;
  std::uint32_t seed = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  Check(toolkit::StripTags(toolkit::Escape(text)) == toolkit::StripTags(text, false));
  Check(toolkit::TextWidth(toolkit::Escape(text)) == toolkit::PlainWidth(text));

  for (const std::string& line : toolkit::WordWrap(text, width)) {
    // A single cluster wider than the line (2 cells in 1) still goes on a line of its own.
    Check(toolkit::TextWidth(line) <= std::max(width, 2));
  }

  term::MemoryScreen screen(42, 2);
  auto printed = toolkit::Print(screen, text, 1, 0, width, seed % 3, term::Color{});
  Check(printed.width <= width);
  Check(printed.bytes <= text.size());

  const bool colors = seed & 8;
  const bool word_wrap = seed & 16;
  auto whole = std::make_shared<toolkit::TextView>();
  auto split = std::make_shared<toolkit::TextView>();
  for (auto& view : {whole, split}) view->SetDynamicColors(colors).SetWordWrap(word_wrap);
  whole->Write(text);
  for (std::size_t pos = 0; pos < text.size();) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = std::min<std::size_t>(text.size() - pos, 1 + (seed >> 16) % 16);
    split->Write(text.substr(pos, n));
    pos += n;
  }
  Check(whole->GetText() == split->GetText());
  Check(Shown(*whole, width, 6) == Shown(*split, width, 6));
  return 0;
}
