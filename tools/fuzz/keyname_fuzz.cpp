// Arbitrary text as a key name. Checks, besides memory safety: a name that decodes is valid
// UTF-8 and encodes; the encoded name decodes to the same binding (except the keys whose name
// cannot say them: code 8, and Ctrl on Tab and Enter) and encodes to itself again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keybinding/key_names.h"
#include "keybinding/table.h"
#include "toolkit/term/width.h"
#include "tools/fuzz/fuzz_check.h"

using quadrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quadrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = keybinding::Decode(text);
  if (!key) return 0;
  Check(term::IsValidUtf8(text));
  Check(key->key != term::kKeyRune || key->rune < 128);
  auto name = keybinding::Encode(*key);
  Check(name.has_value());
  auto back = keybinding::Decode(*name);
  Check(back.has_value());
  bool unsayable = key->key == term::kKeyBackspace ||
                   ((key->mods & term::kModCtrl) != 0 &&
                    (key->key == term::kKeyTab || key->key == term::kKeyEnter));
  if (!unsayable) Check(keybinding::LookupKey(*back) == keybinding::LookupKey(*key));
  Check(keybinding::Encode(*back) == name);
  return 0;
}
