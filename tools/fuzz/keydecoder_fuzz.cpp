// Arbitrary bytes as terminal input. The first byte picks how the rest arrives and whether the
// keyboard protocol's flags are pushed. Checks, besides memory safety: the events do not depend
// on how the bytes are split across reads; deciding held bytes early (as after the wait for a
// lone Esc) gives only sane events; without the flags, no key is a repeat or release and no
// focus change comes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "toolkit/term/key_decoder.h"
#include "tools/fuzz/fuzz_check.h"

namespace {

using namespace quadrel::term;

using quadrel::fuzz::Check;

void Collect(KeyDecoder& d, std::vector<Event>& out) {
  while (auto ev = d.Next()) out.push_back(*ev);
}

void Finish(KeyDecoder& d, std::vector<Event>& out) {
  if (auto ev = d.Force()) out.push_back(*ev);
  Collect(d, out);
}

void CheckSane(const Event& ev, bool key_events) {
  if (const auto* m = std::get_if<MouseEvent>(&ev)) {
    Check(m->x >= 0 && m->y >= 0);
  } else if (const auto* k = std::get_if<KeyEvent>(&ev)) {
    Check(k->key >= kKeyCtrlSpace && k->key <= kKeyF64);
    Check(k->key != kKeyRune || (k->rune <= 0x10ffff && (k->rune < 0xd800 || k->rune > 0xdfff)));
    Check(key_events || k->kind == KeyKind::kPress);
  } else if (std::holds_alternative<FocusEvent>(ev)) {
    Check(key_events);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  const bool force_between = data[0] & 0x80;
  const bool key_events = data[0] & 0x40;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<Event> whole;
  {
    KeyDecoder d("xterm-256color");
    d.SetKeyEvents(key_events);
    d.Push(in);
    Collect(d, whole);
    Finish(d, whole);
  }
  std::vector<Event> chunked;
  {
    KeyDecoder d("xterm-256color");
    d.SetKeyEvents(key_events);
    for (std::size_t i = 0; i < in.size(); i += chunk) {
      d.Push(in.substr(i, chunk));
      Collect(d, chunked);
    }
    Finish(d, chunked);
  }
  Check(whole == chunked);
  for (const Event& ev : whole) CheckSane(ev, key_events);

  if (force_between) {
    KeyDecoder d("xterm-256color");
    d.SetKeyEvents(key_events);
    std::vector<Event> forced;
    for (std::size_t i = 0; i < in.size(); i += chunk) {
      d.Push(in.substr(i, chunk));
      Collect(d, forced);
      if (d.Pending()) Finish(d, forced);
    }
    Finish(d, forced);
    for (const Event& ev : forced) CheckSane(ev, key_events);
  }
  return 0;
}
