#include "toolkit/term/key_decoder.h"

#include <termkey.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "toolkit/term/csi_filter.h"
#include "toolkit/term/key_protocol.h"

namespace quadrel::term {
namespace {

constexpr std::string_view kSgrMouse = "\x1b[<";
// Bracketed paste: the terminal wraps pasted text in these.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A paste whose end does not come is handed on in pieces of this size.
constexpr std::size_t kMaxPasteBytes = std::size_t{1} << 16;

// The length of the longest tail of s that is a proper prefix of marker.
std::size_t MarkerTail(std::string_view s, std::string_view marker) {
  for (std::size_t k = std::min(s.size(), marker.size() - 1); k > 0; --k)
    if (s.substr(s.size() - k) == marker.substr(0, k)) return k;
  return 0;
}

ModMask FromTermkeyMods(int m) {
  ModMask out = kModNone;
  if (m & TERMKEY_KEYMOD_SHIFT) out |= kModShift;
  if (m & TERMKEY_KEYMOD_ALT) out |= kModAlt;
  if (m & TERMKEY_KEYMOD_CTRL) out |= kModCtrl;
  if (m & 8) out |= kModMeta;  // xterm's meta bit passes through termkey unnamed
  return out;
}

// The key's type as a plain number. libtermkey has been seen to hand back a key whose type
// field holds no value of its enumeration; loading that as the enumeration is undefined, so
// it is read as an integer and anything unknown is dropped.
int KeyType(const TermKeyKey& k) {
  int type = 0;
  static_assert(sizeof(k.type) == sizeof(type));
  std::memcpy(&type, &k.type, sizeof type);
  return type;
}

}  // namespace

struct KeyDecoder::Impl {
  TermKey* tk = nullptr;
  std::string held;         // bytes not yet given to termkey (a possible SGR mouse report)
  std::deque<Event> ready;  // decoded, in input order
  ButtonMask held_buttons = kButtonNone;
  bool in_paste = false;  // between the paste markers
  // Dropping the rest of a sequence or mouse report too long to be one.
  enum class Skip { kNone, kCsi, kSgr } skip = Skip::kNone;
  std::string paste;                   // pasted text so far
  Key backspace_sym = kKeyBackspace2;  // what termkey's Backspace symbol stands for here
  bool key_events = false;             // the keyboard protocol's keys are read here
  std::deque<TerminalReply> replies;

  ~Impl() {
    if (tk) termkey_destroy(tk);
  }

  std::optional<Event> Translate(const TermKeyKey& k) {
    ModMask mods = FromTermkeyMods(k.modifiers);
    switch (KeyType(k)) {
      case TERMKEY_TYPE_UNICODE: {
        char32_t c = static_cast<char32_t>(k.code.codepoint);
        // termkey reads the old five- and six-byte forms too; beyond Unicode is a bad character.
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
        if (mods & kModCtrl) {
          int code = ControlCode(c);
          if (code >= 0) return ControlKey(code, mods);
        }
        return KeyEvent{kKeyRune, c, mods};
      }
      case TERMKEY_TYPE_FUNCTION:
        if (k.code.number >= 1 && k.code.number <= 64)
          return KeyEvent{FunctionKey(k.code.number), 0, mods};
        return std::nullopt;
      case TERMKEY_TYPE_KEYSYM:
        return TranslateSym(k.code.sym, mods);
      case TERMKEY_TYPE_MOUSE: {
        TermKeyMouseEvent ev;
        int button = 0, line = 0, col = 0;
        if (termkey_interpret_mouse(tk, &k, &ev, &button, &line, &col) != TERMKEY_RES_KEY)
          return std::nullopt;
        return Mouse(ev == TERMKEY_MOUSE_RELEASE, button, col - 1, line - 1, mods);
      }
      default:
        return std::nullopt;  // position and mode reports, unknown sequences
    }
  }

  std::optional<Event> TranslateSym(TermKeySym sym, ModMask mods) {
    auto key = [&](Key k) -> std::optional<Event> { return KeyEvent{k, 0, mods}; };
    switch (sym) {
      case TERMKEY_SYM_BACKSPACE:
        if (backspace_sym == kKeyBackspace) return ControlKey(kKeyBackspace, mods);
        return KeyEvent{kKeyBackspace2, 127, mods};
      case TERMKEY_SYM_DEL:
        return KeyEvent{kKeyBackspace2, 127, mods};
      case TERMKEY_SYM_TAB:
        if (mods & kModShift)
          return KeyEvent{kKeyBacktab, 0, static_cast<ModMask>(mods & ~kModShift)};
        return ControlKey(kKeyTab, mods);
      case TERMKEY_SYM_ENTER:
      case TERMKEY_SYM_KPENTER:
        return ControlKey(kKeyEnter, mods);
      case TERMKEY_SYM_ESCAPE:
        return KeyEvent{kKeyEsc, 27, mods};
      case TERMKEY_SYM_SPACE:
        if (mods & kModCtrl) return ControlKey(kKeyCtrlSpace, mods);
        return KeyEvent{kKeyRune, ' ', mods};
      case TERMKEY_SYM_UP:
        return key(kKeyUp);
      case TERMKEY_SYM_DOWN:
        return key(kKeyDown);
      case TERMKEY_SYM_LEFT:
        return key(kKeyLeft);
      case TERMKEY_SYM_RIGHT:
        return key(kKeyRight);
      case TERMKEY_SYM_BEGIN:
        return key(kKeyCenter);
      case TERMKEY_SYM_FIND:  // ESC [ 1 ~, which tmux and screen send for Home
      case TERMKEY_SYM_HOME:
        return key(kKeyHome);
      case TERMKEY_SYM_SELECT:  // ESC [ 4 ~, their End
      case TERMKEY_SYM_END:
        return key(kKeyEnd);
      case TERMKEY_SYM_INSERT:
        return key(kKeyInsert);
      case TERMKEY_SYM_DELETE:
        return key(kKeyDelete);
      case TERMKEY_SYM_PAGEUP:
        return key(kKeyPgUp);
      case TERMKEY_SYM_PAGEDOWN:
        return key(kKeyPgDn);
      case TERMKEY_SYM_CANCEL:
        return key(kKeyCancel);
      case TERMKEY_SYM_CLEAR:
        return key(kKeyClear);
      case TERMKEY_SYM_EXIT:
        return key(kKeyExit);
      case TERMKEY_SYM_PRINT:
        return key(kKeyPrint);
      case TERMKEY_SYM_SUSPEND:  // the Linux console's terminfo names the Ctrl-Z byte so
        return ControlKey(kKeyCtrlZ, mods);
      default:
        return std::nullopt;
    }
  }

  // A mouse report: button 1 to 3 press or release, 4 to 7 wheel steps, drag with a button.
  Event Mouse(bool release, int button, int x, int y, ModMask mods) {
    ButtonMask bit = kButtonNone;
    ButtonMask wheel = kButtonNone;
    switch (button) {
      case 1:
        bit = kButton1;
        break;
      case 2:
        bit = kButton2;
        break;
      case 3:
        bit = kButton3;
        break;
      case 4:
        wheel = kWheelUp;
        break;
      case 5:
        wheel = kWheelDown;
        break;
      case 6:
        wheel = kWheelLeft;
        break;
      case 7:
        wheel = kWheelRight;
        break;
    }
    if (release) {
      // A release that names no button (the old protocol) lets go of all of them.
      held_buttons = bit ? (held_buttons & ~bit) : kButtonNone;
    } else if (bit) {
      held_buttons |= bit;  // a press, or a drag whose press we did not see
    }
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    return MouseEvent{x, y, static_cast<ButtonMask>(held_buttons | (release ? 0 : wheel)), mods};
  }

  // Gives bytes to termkey and collects every key it completes.
  void Feed(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t n = termkey_push_bytes(tk, bytes.data(), bytes.size());
      bytes.remove_prefix(n);
      Drain(false);
      if (n == 0 && !bytes.empty()) {
        Drain(true);  // termkey's buffer is full of an undecidable prefix: decide it
        if (termkey_push_bytes(tk, bytes.data(), 1) == 0) bytes.remove_prefix(1);
      }
    }
  }

  void Drain(bool force) {
    TermKeyKey k{};  // zeroed: a field termkey leaves unset reads as 0, not as garbage
    for (;;) {
      TermKeyResult r = termkey_getkey(tk, &k);
      if (r == TERMKEY_RES_AGAIN && force) r = termkey_getkey_force(tk, &k);
      if (r != TERMKEY_RES_KEY) return;
      if (auto ev = Translate(k)) ready.push_back(*ev);
    }
  }

  // What the start of held holds after "ESC [ <".
  struct SgrScan {
    // kOverlong: unfinished, yet longer than any report; dropped with the rest of it to come.
    enum Kind { kReport, kIncomplete, kBroken, kOverlong } kind;
    size_t length;  // of the report; of the bytes to drop otherwise
  };

  // Reads an SGR mouse report ("ESC [ < b ; x ; y M" or "... m") at the start of s and queues
  // its event. A report that cannot be one is broken: its bytes up to the one that ended it
  // are dropped whole, so that none of them is taken for a key or typed text.
  SgrScan ScanSgr(std::string_view s) {
    size_t pos = kSgrMouse.size();
    while (pos < s.size() && ((s[pos] >= '0' && s[pos] <= '9') || s[pos] == ';')) ++pos;
    if (pos == s.size()) {
      return {pos > kMaxCsiLength ? SgrScan::kOverlong : SgrScan::kIncomplete, pos};
    }
    if (s[pos] != 'M' && s[pos] != 'm') return {SgrScan::kBroken, pos};
    char final = s[pos];
    int v[3] = {0, 0, 0};
    std::string_view fields = s.substr(kSgrMouse.size(), pos - kSgrMouse.size());
    for (int i = 0; i < 3; ++i) {
      size_t semi = fields.find(';');
      std::string_view f = fields.substr(0, semi);
      if (f.empty() || f.size() > 6 || (i < 2) == (semi == std::string_view::npos)) {
        return {SgrScan::kBroken, pos + 1};
      }
      std::from_chars(f.data(), f.data() + f.size(), v[i]);
      fields.remove_prefix(i < 2 ? semi + 1 : f.size());
    }
    int code = v[0];
    ModMask mods = kModNone;
    if (code & 4) mods |= kModShift;
    if (code & 8) mods |= kModAlt;
    if (code & 16) mods |= kModCtrl;
    bool motion = code & 32;
    int low = code & 3;
    int button = 0;
    if (code & 64)
      button = 4 + low;  // wheel
    else if (!(code & 128) && low < 3)
      button = low + 1;
    if (motion && button == 0) {
      // Motion without a button: a plain move.
      ready.push_back(MouseEvent{std::max(v[1] - 1, 0), std::max(v[2] - 1, 0), held_buttons, mods});
    } else {
      ready.push_back(Mouse(final == 'm', button, v[1] - 1, v[2] - 1, mods));
    }
    return {SgrScan::kReport, pos + 1};
  }

  // The protocol's reading of a complete sequence in held (kNone for the old mouse report,
  // whose final byte is followed by three raw bytes).
  ProtocolSequence Protocol(const CsiRun& run) const {
    if (!run.complete || run.Dropped()) return {};
    std::size_t params = run.begin + (held[run.begin] == '\x1b' ? 2 : 1);
    std::size_t final = run.end - 1;
    for (std::size_t i = params; i < final; ++i)
      if (static_cast<unsigned char>(held[i]) >= 0x40) return {};
    return ParseProtocolSequence(std::string_view(held).substr(params, final - params), held[final],
                                 key_events);
  }

  void Take(ProtocolSequence&& p) {
    switch (p.kind) {
      case ProtocolSequence::kReply:
        replies.push_back(p.reply);
        break;
      case ProtocolSequence::kKeys:
        ready.insert(ready.end(), p.keys.begin(), p.keys.end());
        break;
      case ProtocolSequence::kFocus:
        ready.push_back(FocusEvent{p.focused});
        break;
      case ProtocolSequence::kNone:
      case ProtocolSequence::kDropped:
        break;
    }
  }

  // Decodes what it can of held. Bytes reach termkey only as whole sequences and characters,
  // without the sequences that derail it. Pasted text becomes one paste event, and SGR mouse
  // reports are parsed here (some terminfo entries name their prefix as a key, which would
  // derail termkey); both markers count only where a sequence starts. So are the replies to
  // the keyboard query and, once its flags are pushed, the keyboard protocol's sequences.
  void Process() {
    for (;;) {
      if (in_paste) {
        std::size_t end = held.find(kPasteEnd);
        std::size_t take =
            end == std::string::npos ? held.size() - MarkerTail(held, kPasteEnd) : end;
        paste.append(held, 0, take);
        held.erase(0, end == std::string::npos ? take : end + kPasteEnd.size());
        if (end == std::string::npos && paste.size() < kMaxPasteBytes) return;
        ready.push_back(PasteEvent{std::exchange(paste, std::string())});
        if (end == std::string::npos) return;
        in_paste = false;
        continue;
      }
      SkipRest();
      std::optional<CsiRun> run;
      ProtocolSequence protocol;
      for (run = NextCsi(held); run; run = NextCsi(held, run->end)) {
        std::string_view seq = std::string_view(held).substr(run->begin, run->end - run->begin);
        if (seq.starts_with(kSgrMouse) || seq == kPasteStart) break;
        protocol = Protocol(*run);
        if (protocol.kind != ProtocolSequence::kNone) break;
      }
      if (!run) {
        std::size_t keep = UnfinishedTail(held);
        if (keep > kMaxCsiLength) {  // no key is that long: drop it and what is still to come
          held.resize(held.size() - keep);
          keep = 0;
          skip = Skip::kCsi;
        }
        // An Esc before an unfinished sequence stays with it: it is Alt with the key to come,
        // whether termkey reads that key, the protocol's reading does, or it is dropped.
        while (keep > 0 && keep < held.size() && held[held.size() - keep - 1] == '\x1b') ++keep;
        Feed(DropBadCsi(std::string_view(held).substr(0, held.size() - keep)));
        held.erase(0, held.size() - keep);
        return;
      }
      // An Esc just before a key is Alt held with it, as termkey reads it before its own keys.
      bool alt = protocol.kind == ProtocolSequence::kKeys && protocol.keys.size() == 1 &&
                 run->begin > 0 && held[run->begin - 1] == '\x1b';
      Feed(DropBadCsi(std::string_view(held).substr(0, run->begin - (alt ? 1 : 0))));
      held.erase(0, run->begin);
      // A key waiting for more bytes cannot be continued by a paste or a mouse report.
      Drain(true);
      if (protocol.kind != ProtocolSequence::kNone) {
        held.erase(0, run->end - run->begin);
        if (alt) protocol.keys[0].mods |= kModAlt;
        Take(std::move(protocol));
        continue;
      }
      if (held.starts_with(kPasteStart)) {
        held.erase(0, kPasteStart.size());
        in_paste = true;
        continue;
      }
      SgrScan scan = ScanSgr(held);
      if (scan.kind == SgrScan::kIncomplete) return;  // the next read completes or breaks it
      if (scan.kind == SgrScan::kOverlong) skip = Skip::kSgr;
      held.erase(0, scan.length);
    }
  }

  // Drops the start of held that still belongs to an overlong sequence or report.
  void SkipRest() {
    if (skip == Skip::kCsi) {
      CsiRest rest = RestOfCsi(held);
      held.erase(0, rest.length);
      if (rest.ended) skip = Skip::kNone;
    } else if (skip == Skip::kSgr) {
      size_t i = 0;
      while (i < held.size() && ((held[i] >= '0' && held[i] <= '9') || held[i] == ';')) ++i;
      if (i < held.size()) {
        if (held[i] == 'M' || held[i] == 'm') ++i;  // as a broken report's final byte goes
        skip = Skip::kNone;
      }
      held.erase(0, i);
    }
  }
};

KeyDecoder::KeyDecoder(std::string_view term) : impl_(std::make_unique<Impl>()) {
  std::string t(term.empty() ? "xterm" : term);
  int flags = TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_CONVERTKP;
  impl_->tk = termkey_new_abstract(t.c_str(), flags);
  if (!impl_->tk) impl_->tk = termkey_new_abstract("xterm", flags);
  termkey_set_canonflags(impl_->tk, 0);
  // Which byte termkey's Backspace symbol stands for depends on the terminfo entry.
  TermKeyKey k{};  // zeroed: a field termkey leaves unset reads as 0, not as garbage
  termkey_push_bytes(impl_->tk, "\x08", 1);
  if (termkey_getkey_force(impl_->tk, &k) == TERMKEY_RES_KEY && KeyType(k) == TERMKEY_TYPE_KEYSYM &&
      k.code.sym == TERMKEY_SYM_BACKSPACE)
    impl_->backspace_sym = kKeyBackspace;
}

KeyDecoder::~KeyDecoder() = default;

void KeyDecoder::Push(std::string_view bytes) {
  impl_->held.append(bytes);
  impl_->Process();
}

std::optional<Event> KeyDecoder::Next() {
  if (impl_->ready.empty()) return std::nullopt;
  Event ev = impl_->ready.front();
  impl_->ready.pop_front();
  return ev;
}

bool KeyDecoder::Pending() const {
  if (impl_->in_paste) return false;  // pasted text waits for its end marker
  // An unfinished mouse report waits for the next read, however long that takes: it is
  // completed or dropped whole, never forced into keys.
  if (!impl_->held.empty() && !impl_->held.starts_with(kSgrMouse)) return true;
  // Every complete key was drained when its bytes arrived, so getkey only says whether an
  // undecided prefix is left; a key it still returns is kept, not lost.
  TermKeyKey k{};  // zeroed: a field termkey leaves unset reads as 0, not as garbage
  TermKeyResult r = termkey_getkey(impl_->tk, &k);
  if (r == TERMKEY_RES_KEY) {
    if (auto ev = impl_->Translate(k)) impl_->ready.push_back(*ev);
    impl_->Drain(false);
    return Pending();
  }
  return r == TERMKEY_RES_AGAIN;
}

void KeyDecoder::SetKeyEvents(bool on) { impl_->key_events = on; }

std::optional<TerminalReply> KeyDecoder::NextReply() {
  if (impl_->replies.empty()) return std::nullopt;
  TerminalReply r = impl_->replies.front();
  impl_->replies.pop_front();
  return r;
}

int KeyDecoder::WaitMillis() const { return termkey_get_waittime(impl_->tk); }

std::optional<Event> KeyDecoder::Force() {
  if (impl_->in_paste) {  // the input ended inside a paste: give what came
    impl_->ready.push_back(PasteEvent{std::move(impl_->paste) + impl_->held});
    impl_->paste.clear();
    impl_->held.clear();
    impl_->in_paste = false;
    return Next();
  }
  if (impl_->held.starts_with(kSgrMouse)) {  // an unfinished mouse report stays held
    impl_->Drain(true);
    return Next();
  }
  std::string rest = DropBadCsi(impl_->held);
  impl_->held.clear();
  impl_->Feed(rest);
  impl_->Drain(true);
  return Next();
}

}  // namespace quadrel::term
