/*
 * Routes each key event by the client's mode and turns piece actions into moves of the joined
 * game. handleKeypress tries the modes in a fixed order, then offers the key to the player's
 * bindings and last to the client's own letter keys; an empty result means the key was used. The
 * handlers that InstallActionHandlers enters into the state act on the game directly or post to
 * one shared HeldKeys on its strand, whose steps check the joined game and the pause again before
 * they move anything.
 */
#include "cmd/quadrel/input.h"

#include <string>
#include <string_view>
#include <utility>

#include "cmd/quadrel/pause.h"
#include "pkg/event/action.h"
#include "pkg/game/game.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

namespace {

// An unset hook counts as false; calling an empty std::function would throw.
bool CallHook(const std::function<bool()>& f) { return f && f(); }

void PageView(ClientState& state, const InputHooks& hooks, bool up) {
  // Without a view nothing is paged, but the redraw still happens; without a height the page is
  // worked out from 1.
  toolkit::TextView* view = hooks.message_view ? hooks.message_view() : nullptr;
  if (view) PageMessages(*view, hooks.log_height ? hooks.log_height() : 1, up);
  state.Redraw(event::DrawObject::DrawAll);
}

// The client's repeat of held keys and what it runs on.
struct HeldRepeat {
  std::shared_ptr<HeldKeyInput> input;
  std::shared_ptr<HeldKeys> keys;
};

// Nothing for rotations and hard drop, which keeps them out of the client's repeat.
std::optional<HeldMove> HeldMoveOf(std::string_view action) {
  if (action == event::ActionMoveLeft) return HeldMove::kLeft;
  if (action == event::ActionMoveRight) return HeldMove::kRight;
  if (action == event::ActionSoftDrop) return HeldMove::kSoftDrop;
  return std::nullopt;
}

std::string_view ActionOf(HeldMove m) {
  switch (m) {
    case HeldMove::kLeft:
      return event::ActionMoveLeft;
    case HeldMove::kRight:
      return event::ActionMoveRight;
    case HeldMove::kSoftDrop:
      break;
  }
  return event::ActionSoftDrop;
}

// The handler keeps state by reference and action as a view, so both must outlive it. It looks at
// the event's kind but not at which key came, since the bindings have already chosen the action.
ActionHandler MakeActionHandler(ClientState& state, std::string_view action,
                                std::shared_ptr<HeldRepeat> held) {
  return [&state, action, held](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    auto joined = state.JoinedGame();
    if (!joined) return ev;
    // A paused game takes no moves: the key is used and nothing happens.
    if (auto pause = state.Pause(); pause && pause->Paused()) {
      // A release that comes during the pause ends here and is not passed on as a Release, so the
      // held keys are dropped as a whole. This is posted because the other calls on keys run on
      // the strand too.
      if (held) held->input->strand->Post([keys = held->keys] { keys->ReleaseAll(); });
      return std::nullopt;
    }
    std::optional<HeldMove> move = HeldMoveOf(action);
    // Asked anew for each event, because the answer can change while the client runs.
    if (move && held && held->input->releases && held->input->releases()) {
      // The task may run after this call has returned, so it takes the move and the kind by value
      // and shares ownership of keys; ev is only a reference.
      held->input->strand->Post([keys = held->keys, m = *move, kind = ev.kind] {
        switch (kind) {
          case term::KeyKind::kPress:
            keys->Press(m);
            break;
          case term::KeyKind::kRepeat:
            keys->Repeat(m);
            break;
          case term::KeyKind::kRelease:
            keys->Release(m);
            break;
        }
      });
      return std::nullopt;
    }
    // Repeats and releases are used up here without a move. Rotations and hard drop take this path
    // even where releases arrive.
    if (ev.kind == term::KeyKind::kPress) joined->ProcessAction(action);
    return std::nullopt;
  };
}

// P on the game screen: pauses or resumes a practice game played alone.
void TogglePause(ClientState& state) {
  auto pause = state.Pause();
  if (!pause || !state.JoinedGame()) {
    state.LogMessage("* Only practice without bots can pause");
    return;
  }
  pause->Toggle();
  state.Redraw(event::DrawObject::DrawAll);
}

}  // namespace

// The order of the checks is the rule: capture, title, help, paging, chat, the game screen's fixed
// keys, bindings, then ? and P. Moving one changes which mode wins when several flags are up.
std::optional<term::KeyEvent> handleKeypress(ClientState& state, const InputHooks& hooks,
                                             ChatState& chat, const term::KeyEvent& ev) {
  // A release only ends a held key of the game; everything else acts on presses.
  if (ev.kind == term::KeyKind::kRelease) {
    // The help is not in this list: a release reaches the bindings while it is open, though
    // presses do not.
    if (CallHook(hooks.capturing) || CallHook(hooks.title_visible) || CallHook(hooks.chat_open))
      return std::nullopt;
    return hooks.bindings ? hooks.bindings(ev) : std::nullopt;
  }
  if (CallHook(hooks.capturing)) {
    if (hooks.capture) hooks.capture(ev);
    return std::nullopt;
  }
  if (CallHook(hooks.title_visible)) return hooks.title_keys ? hooks.title_keys(ev) : ev;
  if (CallHook(hooks.help_open)) {
    if (hooks.help_keys) hooks.help_keys(ev);
    return std::nullopt;
  }

  // The game screen, with the chat line open or closed: PgUp and PgDn page the messages.
  if (ev.key == term::kKeyPgUp || ev.key == term::kKeyPgDn) {
    PageView(state, hooks, ev.key == term::kKeyPgUp);
    return std::nullopt;
  }
  if (CallHook(hooks.chat_open)) {
    switch (ev.key) {
      case term::kKeyEnter:
        // The text is read and handled before the chat line is closed.
        HandleChatLine(state, chat, hooks.chat_text ? hooks.chat_text() : std::string());
        if (hooks.set_input_status) hooks.set_input_status(false);
        return std::nullopt;
      case term::kKeyEsc:
        if (hooks.set_input_status) hooks.set_input_status(false);
        return std::nullopt;
      default:
        return ev;
    }
  }
  // Keys that return from this switch never reach the bindings, so a case added here needs one in
  // ReservedKeyUse too.
  switch (ev.key) {
    case term::kKeyTab:
      if (hooks.toggle_details) hooks.toggle_details();
      state.Redraw(event::DrawObject::DrawAll);
      return std::nullopt;
    case term::kKeyEnter:
      if (hooks.set_input_status) hooks.set_input_status(true);
      return std::nullopt;
    case term::kKeyEsc:
      if (hooks.set_title_visible) hooks.set_title_visible(true);
      return std::nullopt;
    case term::kKeyF1:
      if (hooks.open_help) hooks.open_help();
      return std::nullopt;
    case term::kKeyCtrlC:
      return ev;  // the application quits on it, whatever the file binds
    default:
      break;
  }
  // The player's bindings come first; the client's own letter keys take what they leave.
  std::optional<term::KeyEvent> left = hooks.bindings ? hooks.bindings(ev) : ev;
  if (left && left->key == term::kKeyRune && left->rune == U'?' && hooks.open_help) {
    hooks.open_help();
    return std::nullopt;
  }
  // Shift is masked out, so p, P and Shift with either pause; with Alt or Ctrl a bit remains and
  // the key is given back.
  if (left && left->key == term::kKeyRune && (left->rune == U'p' || left->rune == U'P') &&
      (left->mods & ~term::kModShift) == 0) {
    TogglePause(state);
    return std::nullopt;
  }
  return left;
}

// The phrases are string literals, so the returned views stay valid.
std::optional<std::string_view> ReservedKeyUse(const term::KeyEvent& ev) {
  switch (ev.key) {
    case term::kKeyCtrlC:
      return "quitting";
    case term::kKeyEnter:
      return "opening the chat line";
    case term::kKeyEsc:
      return "opening the menu";
    case term::kKeyTab:
      return "showing the details under the playfields";
    case term::kKeyPgUp:
    case term::kKeyPgDn:
      return "paging the messages";
    case term::kKeyF1:
      return "opening the help";
    default:
      return std::nullopt;
  }
}

toolkit::KeyFilter MakeKeyHandler(ClientState& state, InputHooks hooks) {
  // Held by shared_ptr so that copies of the handler work on one chat state.
  auto chat = std::make_shared<ChatState>();
  return [&state, hooks = std::move(hooks), chat](const term::KeyEvent& ev) {
    return handleKeypress(state, hooks, *chat, ev);
  };
}

void InstallActionHandlers(ClientState& state, std::shared_ptr<HeldKeyInput> held) {
  std::shared_ptr<HeldRepeat> repeat;
  if (held) {
    repeat = std::make_shared<HeldRepeat>();
    repeat->input = held;
    // A step is a move of the joined game's piece; whether it moved is not known here, so a
    // burst of ARR 0 makes its bounded number of tries.
    repeat->keys = std::make_shared<HeldKeys>(
        held->strand,
        [&state](HeldMove m) {
          // Looked up at each step, so a repeat never moves a game that has since been left or
          // paused.
          auto joined = state.JoinedGame();
          if (!joined) return false;
          if (auto pause = state.Pause(); pause && pause->Paused()) return false;
          joined->ProcessAction(ActionOf(m));
          return true;
        },
        [] { return game::kFallTime; }, held->settings);
  }
  if (repeat) {
    // Weak: the handlers own the repeat, and it owns held.
    held->apply = [weak = std::weak_ptr<HeldRepeat>(repeat)](const HeldKeySettings& settings) {
      auto r = weak.lock();
      if (!r || !r->input->strand) return;
      r->input->strand->Post([keys = std::weak_ptr<HeldKeys>(r->keys), settings] {
        if (auto k = keys.lock()) k->SetSettings(settings);
      });
    };
  }
  // All handlers share one repeat, so Left and Right act on the same HeldKeys.
  for (std::string_view action : event::PieceActions)
    state.ActionHandlers()[std::string(action)] = MakeActionHandler(state, action, repeat);
}

void SetHeldKeySettings(HeldKeyInput& held, const HeldKeySettings& settings) {
  // Stored even when apply is unset, so a later InstallActionHandlers starts with these values.
  held.settings = settings;
  if (held.apply) held.apply(settings);
}

}  // namespace quadrel::client
