#pragma once
// Turns the bytes a terminal sends into key and mouse events, with libtermkey doing the
// decoding of the terminal's usual sequences. The keyboard protocol's sequences (press, repeat
// and release) are read once the screen has pushed its flags; its replies always.

#include <memory>
#include <optional>
#include <string_view>

#include "toolkit/term/event.h"
#include "toolkit/term/key_protocol.h"

namespace quadrel::term {

class KeyDecoder {
 public:
  // term: the terminal type whose key sequences to know (as $TERM); unknown types still decode
  // the common ANSI sequences.
  explicit KeyDecoder(std::string_view term);
  ~KeyDecoder();
  KeyDecoder(const KeyDecoder&) = delete;
  KeyDecoder& operator=(const KeyDecoder&) = delete;

  // Adds bytes read from the terminal.
  void Push(std::string_view bytes);
  // The next complete event, or nullopt when more bytes are needed (see Pending) or none are
  // left. Sequences that decode to nothing we report (focus reports, unknown keys) are skipped.
  std::optional<Event> Next();
  // True when the bytes held could be the start of a longer sequence (a lone Esc); after
  // WaitMillis without more input, Force decides them.
  bool Pending() const;
  int WaitMillis() const;
  // From now on, reads the keyboard protocol's key sequences and focus reports (the flags are
  // pushed); off, the bytes decode as they do on a terminal without the protocol.
  void SetKeyEvents(bool on);
  // The next reply to the keyboard query, in the order they came; replies never come out of
  // Next, with or without the protocol's keys.
  std::optional<TerminalReply> NextReply();

  // Decodes held bytes as they are (a lone Esc becomes the Esc key); gives the first event,
  // Next the rest.
  std::optional<Event> Force();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quadrel::term
