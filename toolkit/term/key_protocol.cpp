#include "toolkit/term/key_protocol.h"

#include <cstdint>
#include <optional>

namespace quadrel::term {
namespace {

// Numbers of a sequence: fields split by ';', each a list of values split by ':'; an empty
// value is absent.
using Value = std::optional<uint32_t>;
using Field = std::vector<Value>;

constexpr std::size_t kMaxFields = 3;
constexpr std::size_t kMaxValues = 16;  // a text of a few characters in the third field
constexpr std::size_t kMaxDigits = 7;   // every code point and modifier fits

std::optional<std::vector<Field>> SplitParams(std::string_view p) {
  std::vector<Field> fields(1);
  fields.back().emplace_back();
  std::size_t digits = 0;
  for (char c : p) {
    if (c >= '0' && c <= '9') {
      if (++digits > kMaxDigits) return std::nullopt;
      Value& v = fields.back().back();
      v = v.value_or(0) * 10 + static_cast<uint32_t>(c - '0');
    } else if (c == ':') {
      if (fields.back().size() == kMaxValues) return std::nullopt;
      fields.back().emplace_back();
      digits = 0;
    } else if (c == ';') {
      if (fields.size() == kMaxFields) return std::nullopt;
      fields.emplace_back(1);
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  return fields;
}

Value At(const std::vector<Field>& f, std::size_t field, std::size_t value) {
  if (field >= f.size() || value >= f[field].size()) return std::nullopt;
  return f[field][value];
}

// The modifier field: 1 + bits of shift (1), alt (2), ctrl (4), super (8), hyper (16), meta
// (32), caps lock (64), num lock (128). Super is the bit xterm calls meta, so it reads as
// kModMeta as it does there; the lock states and hyper are no modifiers of a key.
ModMask FromProtocolMods(uint32_t value) {
  uint32_t bits = value > 0 ? value - 1 : 0;
  ModMask out = kModNone;
  if (bits & 1) out |= kModShift;
  if (bits & 2) out |= kModAlt;
  if (bits & 4) out |= kModCtrl;
  if (bits & (8 | 32)) out |= kModMeta;
  return out;
}

std::optional<KeyKind> FromEventType(Value v) {
  switch (v.value_or(1)) {
    case 1:
      return KeyKind::kPress;
    case 2:
      return KeyKind::kRepeat;
    case 3:
      return KeyKind::kRelease;
  }
  return std::nullopt;
}

bool IsScalar(uint32_t c) { return c <= 0x10ffff && (c < 0xd800 || c > 0xdfff); }

KeyEvent Named(Key k, ModMask mods) { return KeyEvent{k, 0, mods}; }
KeyEvent Rune(char32_t c, ModMask mods) { return KeyEvent{kKeyRune, c, mods}; }

// The keys of the private-use code points: F13 and up, the keypad (read as the characters and
// keys it stands for, as the general decoder reads the old keypad), print and pause. Lock,
// media and modifier keys are nothing we report.
std::optional<KeyEvent> PrivateUseKey(uint32_t code, ModMask mods) {
  if (code >= 57376 && code <= 57398)
    return Named(FunctionKey(static_cast<int>(code) - 57363), mods);
  if (code >= 57399 && code <= 57408) return Rune(U'0' + (code - 57399), mods);
  switch (code) {
    case 57361:
      return Named(kKeyPrint, mods);
    case 57362:
      return Named(kKeyPause, mods);
    case 57409:
      return Rune(U'.', mods);
    case 57410:
      return Rune(U'/', mods);
    case 57411:
      return Rune(U'*', mods);
    case 57412:
      return Rune(U'-', mods);
    case 57413:
      return Rune(U'+', mods);
    case 57414:
      return ControlKey(kKeyEnter, mods);
    case 57415:
      return Rune(U'=', mods);
    case 57416:
      return Rune(U',', mods);
    case 57417:
      return Named(kKeyLeft, mods);
    case 57418:
      return Named(kKeyRight, mods);
    case 57419:
      return Named(kKeyUp, mods);
    case 57420:
      return Named(kKeyDown, mods);
    case 57421:
      return Named(kKeyPgUp, mods);
    case 57422:
      return Named(kKeyPgDn, mods);
    case 57423:
      return Named(kKeyHome, mods);
    case 57424:
      return Named(kKeyEnd, mods);
    case 57425:
      return Named(kKeyInsert, mods);
    case 57426:
      return Named(kKeyDelete, mods);
    case 57427:
      return Named(kKeyCenter, mods);
  }
  return std::nullopt;
}

// A character key with its modifiers, by the rules of the general decoder: with Ctrl, the
// characters that make a control code give that control key; Shift+Tab is Backtab.
std::optional<KeyEvent> CharacterKey(uint32_t code, ModMask mods) {
  switch (code) {
    case 27:
      return KeyEvent{kKeyEsc, 27, mods};
    case 127:
      return KeyEvent{kKeyBackspace2, 127, mods};
    case 9:
      if (mods & kModShift) return Named(kKeyBacktab, static_cast<ModMask>(mods & ~kModShift));
      return ControlKey(kKeyTab, mods);
  }
  if (code < 32) return ControlKey(static_cast<int>(code), mods);
  if (code >= 0xe000 && code <= 0xf8ff) return PrivateUseKey(code, mods);
  if (!IsScalar(code)) return std::nullopt;
  char32_t c = static_cast<char32_t>(code);
  if (mods & kModCtrl) {
    int control = ControlCode(c);
    if (control >= 0) return ControlKey(control, mods);
  }
  return Rune(c, mods);
}

// CSI code[:shifted[:base]] [; mods[:event] [; text]] u
ProtocolSequence UnicodeKey(const std::vector<Field>& f) {
  ProtocolSequence out;
  out.kind = ProtocolSequence::kDropped;
  Value code = At(f, 0, 0);
  std::optional<KeyKind> kind = FromEventType(At(f, 1, 1));
  if (!code || !kind) return out;
  ModMask mods = FromProtocolMods(At(f, 1, 0).value_or(1));
  // The text the key typed, where the terminal sends it: the characters as typed.
  bool has_text = f.size() > 2 && !(f[2].size() == 1 && !f[2][0]);
  if (has_text && !(mods & kModCtrl)) {
    std::vector<KeyEvent> text;
    for (const Value& v : f[2]) {
      if (!v || !IsScalar(*v) || *v < 32 || *v == 127) return out;
      text.push_back(Rune(static_cast<char32_t>(*v), static_cast<ModMask>(mods & ~kModShift)));
      text.back().kind = *kind;
    }
    if (!text.empty()) {
      out.kind = ProtocolSequence::kKeys;
      out.keys = std::move(text);
      return out;
    }
  }
  uint32_t c = *code;
  // A shifted character names the character it types, as the plain text of its press does:
  // the shifted key where the terminal gives it, else the capital of an ASCII letter.
  if ((mods & kModShift) && c >= 32 && c != 127 && (c < 0xe000 || c > 0xf8ff)) {
    if (Value shifted = At(f, 0, 1); shifted && IsScalar(*shifted) && *shifted >= 32) {
      c = *shifted;
      mods &= ~kModShift;
    } else if (c >= 'a' && c <= 'z') {
      c -= 'a' - 'A';
      mods &= ~kModShift;
    }
  }
  std::optional<KeyEvent> key = CharacterKey(c, mods);
  if (!key) return out;
  key->kind = *kind;
  out.kind = ProtocolSequence::kKeys;
  out.keys.push_back(*key);
  return out;
}

// CSI number [; mods[:event]] ~
std::optional<Key> TildeKey(uint32_t n) {
  switch (n) {
    case 1:
    case 7:
      return kKeyHome;
    case 2:
      return kKeyInsert;
    case 3:
      return kKeyDelete;
    case 4:
    case 8:
      return kKeyEnd;
    case 5:
      return kKeyPgUp;
    case 6:
      return kKeyPgDn;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return FunctionKey(static_cast<int>(n) - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return FunctionKey(static_cast<int>(n) - 11);
    case 23:
    case 24:
      return FunctionKey(static_cast<int>(n) - 12);
    case 57427:
      return kKeyCenter;
  }
  return std::nullopt;
}

// CSI [1 ; mods[:event]] A (and the other letters of the old cursor and function keys)
std::optional<Key> LetterKey(char final) {
  switch (final) {
    case 'A':
      return kKeyUp;
    case 'B':
      return kKeyDown;
    case 'C':
      return kKeyRight;
    case 'D':
      return kKeyLeft;
    case 'E':
      return kKeyCenter;
    case 'F':
      return kKeyEnd;
    case 'H':
      return kKeyHome;
    case 'P':
      return FunctionKey(1);
    case 'Q':
      return FunctionKey(2);
    case 'S':
      return FunctionKey(4);
  }
  return std::nullopt;
}

ProtocolSequence Reply(std::string_view params, char final) {
  ProtocolSequence out;
  std::string_view rest = params.substr(1);
  if (final == 'u' && rest.find_first_not_of("0123456789") == std::string_view::npos &&
      rest.size() <= kMaxDigits) {
    out.kind = ProtocolSequence::kReply;
    out.reply.kind = TerminalReply::kKeyFlags;
    for (char c : rest) out.reply.flags = out.reply.flags * 10 + (c - '0');
  } else if (final == 'c' && rest.find_first_not_of("0123456789;") == std::string_view::npos) {
    out.kind = ProtocolSequence::kReply;
    out.reply.kind = TerminalReply::kDeviceAttributes;
  }
  return out;
}

}  // namespace

ProtocolSequence ParseProtocolSequence(std::string_view params, char final, bool keys) {
  if (params.starts_with('?')) return Reply(params, final);
  ProtocolSequence out;
  if (!keys) return out;
  if ((final == 'I' || final == 'O') && params.empty()) {
    out.kind = ProtocolSequence::kFocus;
    out.focused = final == 'I';
    return out;
  }
  std::optional<Key> letter = LetterKey(final);
  if (final != 'u' && final != '~' && !letter) return out;
  // Other parameter bytes are not the protocol's: the general decoder decides.
  if (params.find_first_not_of("0123456789:;") != std::string_view::npos) return out;
  out.kind = ProtocolSequence::kDropped;
  std::optional<std::vector<Field>> f = SplitParams(params);
  if (!f) return out;
  if (final == 'u') return UnicodeKey(*f);
  if (f->size() > 2) return out;
  std::optional<Key> key = letter;
  if (final == '~') {
    Value n = At(*f, 0, 0);
    key = n ? TildeKey(*n) : std::nullopt;
    if (!key) {
      out.kind = ProtocolSequence::kNone;  // the paste markers and keys of other terminals
      return out;
    }
  } else if (At(*f, 0, 0).value_or(1) != 1 || (*f)[0].size() > 1) {
    return out;
  }
  std::optional<KeyKind> kind = FromEventType(At(*f, 1, 1));
  if (!kind) return out;
  KeyEvent ev = Named(*key, FromProtocolMods(At(*f, 1, 0).value_or(1)));
  ev.kind = *kind;
  out.kind = ProtocolSequence::kKeys;
  out.keys.push_back(ev);
  return out;
}

}  // namespace quadrel::term
