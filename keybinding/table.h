#pragma once
// The key-binding table: from a key (modifiers plus key code, or modifiers plus character) to
// the handler that a press of that key runs.

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keybinding/key_names.h"
#include "pkg/event/action.h"
#include "toolkit/term/event.h"

namespace quadrel::keybinding {

// Takes a key press; gives nothing when it used the key, or the event to pass it on.
using Handler = std::function<std::optional<term::KeyEvent>(const term::KeyEvent&)>;

// The handler of each action, keyed by the action's name (the client fills it at start).
using ActionHandlers = std::map<event::GameAction, Handler, std::less<>>;

// One binding captured by the key-binding settings: the key (the character key code when a
// character was typed), the character or 0, the modifiers, and the action to bind.
struct Keybinding {
  term::Key k = term::kKeyRune;
  char32_t r = 0;
  term::ModMask m = term::kModNone;
  event::GameAction a;
  bool operator==(const Keybinding&) const = default;
};

// The text under which the table stores a binding of this key, after the same normalisation
// SetKey and SetRune apply: Shift+Tab is Backtab; control keys carry Ctrl; Ctrl with a
// character of the control-key table is that control key; tab and line-feed characters are the
// Tab and Enter keys. "%d-%d" (modifiers, key code) or "%d:%d" (modifiers, character). Two keys
// bind the same entry exactly when their lookup keys are equal.
std::string LookupKey(term::ModMask mods, term::Key key, char32_t rune);
inline std::string LookupKey(const KeySpec& k) { return LookupKey(k.mods, k.key, k.rune); }

// The table. Thread-safe: SetKey and SetRune take the lock for writing, Capture for reading,
// and Capture keeps it while the handler runs — a handler must not bind keys.
class Configuration {
 public:
  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Binds a named key (key != term::kKeyRune); a later binding of the same key replaces it.
  void SetKey(term::ModMask mods, term::Key key, Handler handler);
  // Binds a character key.
  void SetRune(term::ModMask mods, char32_t rune, Handler handler);
  // Binds what Decode gave: SetRune for the character key, SetKey otherwise.
  void Set(const KeySpec& key, Handler handler);
  // Removes every binding (the settings then bind the whole new set).
  void Clear();

  // Runs the handler bound to the event's key (modifiers as they come, no normalisation) and
  // gives what it gives; an unbound key, the event itself; no event, nothing.
  std::optional<term::KeyEvent> Capture(const std::optional<term::KeyEvent>& ev) const;

 private:
  void Store(std::string lookup, Handler handler);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace quadrel::keybinding
