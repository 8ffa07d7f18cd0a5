#pragma once
// Every key the terminal delivers reaches the client's key handler first. By the client's
// mode it goes to the key-binding capture, to the title screens, to the help, to the chat line
// or to the game; the handler uses it (gives nothing back) or gives it back for the focused
// widget. On the game screen F1 opens the help, and so does ? when no binding uses it; P, when
// no binding uses it, pauses and resumes a practice game played alone (pause.h).
// Runs on the terminal application's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/quadrel/chat.h"
#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/held_keys.h"
#include "toolkit/primitive.h"
#include "toolkit/term/event.h"

namespace quadrel::toolkit {
class TextView;
}

namespace quadrel::client {

// What the key handler needs from the screens. The screens fill it in when they are built;
// tests use fakes. Everything is called on the terminal application's thread.
struct InputHooks {
  std::function<bool()> capturing;      // a key binding is being captured
  toolkit::KeyFilter capture;           // the key-binding capture (uses every key)
  std::function<bool()> title_visible;  // the title screens are shown
  toolkit::KeyFilter title_keys;        // the title screens' key table
  std::function<void(bool)> set_title_visible;
  std::function<bool()> chat_open;  // the chat-input flag
  std::function<void(bool)> set_input_status;
  std::function<std::string()> chat_text;  // the chat field's text as typed
  std::function<void()> toggle_details;    // flips the details flag
  std::function<toolkit::TextView*()> message_view;
  std::function<int()> log_height;
  toolkit::KeyFilter bindings;  // Capture of the key-binding table
  // The help over the game screen: whether it is open, opening it, and its keys while open.
  std::function<bool()> help_open;
  std::function<void()> open_help;
  std::function<void(const term::KeyEvent&)> help_keys;
};

// The key handler (the application's input capture). It keeps its own chat state.
toolkit::KeyFilter MakeKeyHandler(ClientState& state, InputHooks hooks);

// The same decision as a plain function, for one key.
std::optional<term::KeyEvent> handleKeypress(ClientState& state, const InputHooks& hooks,
                                             ChatState& chat, const term::KeyEvent& ev);

// What the client keeps a key for, whatever its modifiers: Ctrl-C quits, Enter opens the chat
// line, Escape the menu, Tab switches the details, PgUp and PgDn page the messages, F1 opens
// the help. Such a key
// never reaches the key-binding table, so the settings refuse to bind it. Nothing for any
// other key.
std::optional<std::string_view> ReservedKeyUse(const term::KeyEvent& ev);

// Where the terminal reports key releases, the client repeats held movement keys itself
// (held_keys.h) on strand, the clock its repeats run on; releases tells whether they arrive
// now (the screen's answer is known a moment after it starts).
struct HeldKeyInput {
  std::shared_ptr<clock::Clock> strand;
  std::function<bool()> releases;
  HeldKeySettings settings;
  // Set by InstallActionHandlers: hands new values to its repeat (see SetHeldKeySettings).
  std::function<void(const HeldKeySettings&)> apply;
};

// New values for the held keys, from their next press on (application thread).
void SetHeldKeySettings(HeldKeyInput& held, const HeldKeySettings& settings);

// The six action handlers, entered into state.ActionHandlers() under their action names:
// with a joined game each applies its action (none while the game is paused) and uses the key,
// else gives the key back. With held and releases arriving, Left, Right and soft drop go to the
// client's own repeat (the terminal's repeats only keep them held); rotations and hard drop act
// on presses only.
void InstallActionHandlers(ClientState& state, std::shared_ptr<HeldKeyInput> held = nullptr);

}  // namespace quadrel::client
