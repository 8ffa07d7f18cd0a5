#pragma once
// The client's own repeat of held movement keys, for terminals that report key releases (a
// terminal's own repeat waits half a second or more before it starts). Left and Right move once
// on the press, then after the delayed auto-shift (DAS) once every auto-repeat period (ARR; 0:
// to the wall at once) until released; with both held the one pressed last moves. Soft drop
// drops a row on the press and then repeats at a factor of gravity while held. A key whose
// release never comes (the focus moved away, the release was lost) stops after a time limit
// without a press or repeat of it.
//
// Not thread-safe: every call and the callbacks it schedules run on its clock's strand, as the
// step and gravity functions then do.

#include <array>
#include <chrono>
#include <functional>
#include <memory>

#include "pkg/clock/clock.h"

namespace quadrel::client {

enum class HeldMove { kLeft, kRight, kSoftDrop };

struct HeldKeySettings {
  clock::Duration das = std::chrono::milliseconds(133);
  clock::Duration arr = std::chrono::milliseconds(33);
  int soft_drop_factor = 20;  // soft drop is this many times as fast as gravity
  // A held key with no press, repeat or release for this long counts as released. Terminals
  // repeat a held key every few tens of milliseconds once their own delay (at most about a
  // second) has passed.
  clock::Duration hold_limit = std::chrono::seconds(2);
  bool operator==(const HeldKeySettings&) const = default;
};

// The shortest period of any repeat (ARR 0 goes on trying to shift at this rate, so that the
// next piece too goes to the wall while the key is held).
inline constexpr clock::Duration kMinRepeat = std::chrono::milliseconds(1);
// Most steps one burst of ARR 0 takes: more than any playfield is wide.
inline constexpr int kMaxBurst = 64;

class HeldKeys {
 public:
  // step makes one move and tells whether the piece moved (false at a wall or with no piece);
  // gravity gives the current time per row of the falling piece.
  HeldKeys(std::shared_ptr<clock::Clock> clock, std::function<bool(HeldMove)> step,
           std::function<clock::Duration()> gravity, HeldKeySettings settings = {});
  ~HeldKeys();
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

  // Applies from the next press on.
  void SetSettings(const HeldKeySettings& settings);
  const HeldKeySettings& Settings() const { return settings_; }

  // A press of a key already held is a repeat: a key that types text repeats as presses.
  void Press(HeldMove move);
  // The terminal's repeat: the key is still held (no move of its own). A repeat of a key not
  // held is a press whose press was lost.
  void Repeat(HeldMove move);
  void Release(HeldMove move);
  // Lets go of every key: the terminal lost the focus, or the game is gone.
  void ReleaseAll();

  bool Held(HeldMove move) const { return key(move).held; }

 private:
  struct Key {
    bool held = false;
    clock::TimerId repeat = clock::kNoTimer;  // DAS, then ARR (soft drop: its repeat)
    clock::TimerId limit = clock::kNoTimer;   // the time limit without news of the key
  };
  Key& key(HeldMove m) { return keys_[static_cast<std::size_t>(m)]; }
  const Key& key(HeldMove m) const { return keys_[static_cast<std::size_t>(m)]; }

  void Cancel(clock::TimerId& id);
  void Stop(HeldMove move);
  void ArmLimit(HeldMove move);
  void StartShift(HeldMove move);                  // DAS from now, then ARR
  void Shift(HeldMove move, clock::Duration arr);  // a step (with ARR 0, a burst to the wall)

  std::shared_ptr<clock::Clock> clock_;
  std::function<bool(HeldMove)> step_;
  std::function<clock::Duration()> gravity_;
  HeldKeySettings settings_;
  std::array<Key, 3> keys_;
  // Of Left and Right, the one that moves while both are held: the last pressed.
  HeldMove shifting_ = HeldMove::kLeft;
};

}  // namespace quadrel::client
