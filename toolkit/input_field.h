#pragma once
// A label and an editable one-line text with a cursor, filtered character by character.

#include <functional>
#include <string>
#include <string_view>

#include "toolkit/box.h"

namespace quadrel::toolkit {

class InputField : public Box {
 public:
  // Decides whether a typed character is taken, given the text as it would be after it.
  using AcceptFunc = std::function<bool(std::string_view text, char32_t typed)>;

  InputField();

  // Sets the text, puts the cursor at its end and calls the changed function.
  InputField& SetText(std::string text);
  const std::string& GetText() const { return text_; }
  // The label may hold colour tags; the text is always shown literally.
  InputField& SetLabel(std::string label);
  // 0: as wide as the label.
  InputField& SetLabelWidth(int width);
  InputField& SetPlaceholder(std::string text);
  // 0: all the width after the label.
  InputField& SetFieldWidth(int width);
  // 0: show the text; else show this character once per character of the text.
  InputField& SetMaskCharacter(char32_t mask);
  InputField& SetLabelColor(term::Color c);
  InputField& SetFieldBackgroundColor(term::Color c);
  InputField& SetFieldTextColor(term::Color c);
  InputField& SetPlaceholderTextColor(term::Color c);
  InputField& SetAcceptanceFunc(AcceptFunc fn);
  // Characters that would make the text longer than this many bytes are not taken, typed or
  // pasted (a paste without end costs neither memory nor time past it). 0: no bound.
  InputField& SetMaxBytes(std::size_t bytes);
  InputField& SetChangedFunc(std::function<void(const std::string&)> fn);
  // Called, done first, when editing ends with Enter, Escape, Tab, Backtab, Up or Down.
  InputField& SetDoneFunc(std::function<void(term::Key)> fn);
  InputField& SetFinishedFunc(std::function<void(term::Key)> fn);

  // Byte index of the cursor in the text, and of the first byte shown.
  std::size_t CursorPos() const { return cursor_pos_; }
  std::size_t Offset() const { return offset_; }

  void Draw(term::Screen& screen) override;
  InputHandlerFn InputHandler() override;
  MouseHandlerFn MouseHandler() override;
  // Inserts pasted text at the cursor, character by character through the acceptance
  // function; line breaks and tabs become spaces (the field holds one line), other control
  // characters are dropped. The changed function is called once.
  PasteHandlerFn PasteHandler() override;

 private:
  void handleKey(const term::KeyEvent& ev);
  void insert(char32_t rune);
  // The text as shown: itself, or the mask once per cluster.
  std::string shown(std::string_view part) const;

  std::string text_;
  std::string label_;
  std::string placeholder_;
  term::Color label_color_;
  term::Color field_background_;
  term::Color field_text_color_;
  term::Color placeholder_color_;
  int label_width_ = 0;
  int field_width_ = 0;
  char32_t mask_ = 0;
  std::size_t cursor_pos_ = 0;
  std::size_t offset_ = 0;
  AcceptFunc accept_;
  std::size_t max_bytes_ = 0;
  std::function<void(const std::string&)> changed_;
  std::function<void(term::Key)> done_;
  std::function<void(term::Key)> finished_;
};

// An acceptance function for number fields: the typed character is a decimal digit ("0" to
// "9", or above code 255 one of Unicode's decimal digits) and the text after the edit is at
// most max_bytes long.
InputField::AcceptFunc AcceptDigits(std::size_t max_bytes);

}  // namespace quadrel::toolkit
