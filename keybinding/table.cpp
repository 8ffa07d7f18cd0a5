/*
 * Turns a key into a text entry and keeps a map from entry to handler behind a shared lock.
 * Binding goes through KeyEntry or RuneEntry, which bring equivalent keys to one form before Store
 * writes. Capture builds its text straight from the event, so a binding is found only when the
 * event arrives already in that form, modifiers included.
 */
#include "keybinding/table.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace quadrel::keybinding {

namespace {

// The dash here and the colon in RuneLookup keep a key code and a character of equal number apart:
// "0-9" against "0:9".
std::string NamedLookup(term::ModMask mods, term::Key key) {
  return fmt::format("{}-{}", mods, static_cast<int>(key));
}

std::string RuneLookup(term::ModMask mods, char32_t rune) {
  return fmt::format("{}:{}", mods, static_cast<uint32_t>(rune));
}

// The entry SetKey stores a named key under.
std::string KeyEntry(term::ModMask mods, term::Key key) {
  // Only Shift is dropped, so Alt+Shift+Tab is stored as Alt with Backtab.
  if ((mods & term::kModShift) != 0 && key == term::kKeyTab) {
    key = term::kKeyBacktab;
    mods &= static_cast<term::ModMask>(~term::kModShift);
  }
  // The terminal reports control keys with Ctrl set.
  if ((mods & term::kModCtrl) == 0 && IsControlCode(key) && key != term::kKeyBackspace &&
      key != term::kKeyTab && key != term::kKeyEnter) {
    mods |= term::kModCtrl;
  }
  return NamedLookup(mods, key);
}

// The entry SetRune stores a character key under.
std::string RuneEntry(term::ModMask mods, char32_t rune) {
  if (rune == U'\t') return KeyEntry(mods, term::kKeyTab);
  if (rune == U'\n') return KeyEntry(mods, term::kKeyEnter);
  if ((mods & term::kModCtrl) != 0) {
    // A negative code means no control key for this character; the entry then keeps Ctrl beside
    // the character itself.
    if (int code = ControlKeyFor(rune); code >= 0) {
      return KeyEntry(mods, static_cast<term::Key>(code));
    }
  }
  return RuneLookup(mods, rune);
}

}  // namespace

std::string LookupKey(term::ModMask mods, term::Key key, char32_t rune) {
  return key == term::kKeyRune ? RuneEntry(mods, rune) : KeyEntry(mods, key);
}

void Configuration::SetKey(term::ModMask mods, term::Key key, Handler handler) {
  Store(KeyEntry(mods, key), std::move(handler));
}

void Configuration::SetRune(term::ModMask mods, char32_t rune, Handler handler) {
  Store(RuneEntry(mods, rune), std::move(handler));
}

void Configuration::Set(const KeySpec& key, Handler handler) {
  if (key.key == term::kKeyRune) {
    SetRune(key.mods, key.rune, std::move(handler));
  } else {
    SetKey(key.mods, key.key, std::move(handler));
  }
}

void Configuration::Clear() {
  std::unique_lock lock(mutex_);
  handlers_.clear();
}

void Configuration::Store(std::string lookup, Handler handler) {
  std::unique_lock lock(mutex_);
  handlers_[std::move(lookup)] = std::move(handler);
}

std::optional<term::KeyEvent> Configuration::Capture(
    const std::optional<term::KeyEvent>& ev) const {
  if (!ev) return std::nullopt;
  std::string lookup =
      ev->key == term::kKeyRune ? RuneLookup(ev->mods, ev->rune) : NamedLookup(ev->mods, ev->key);
  // Held until the handler returns, as Store or Clear could otherwise destroy the function while
  // it runs.
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(lookup);
  // An entry holding an empty handler counts as unbound; calling it would throw
  // std::bad_function_call.
  if (it == handlers_.end() || !it->second) return ev;
  return it->second(*ev);
}

}  // namespace quadrel::keybinding
