/*
 * Feeds an InputField keys, pastes, draws and one mouse press, and checks what can be seen from
 * outside: the text, the cursor's byte index, the callbacks and the drawn cells. Most tests fetch
 * a handler from the field and call it directly with a focus function that does nothing, so no
 * application is needed. The drawing tests share a fixture that paints the field into a one-row
 * memory screen and reads the row back. The last test alone runs an Application, since there the
 * press must find its way from the screen through a grid to the field.
 */
#include "toolkit/input_field.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "toolkit/application.h"
#include "toolkit/grid.h"
#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

using term::KeyEvent;
using ::testing::ElementsAre;

// Backspace, Tab, Enter and Escape also lie below 32 but are keys of their own, so they keep rune
// 0 and the modifiers given. Any other code below 32 gets Ctrl added to m, which leaves modifiers
// such as Alt in place.
KeyEvent K(term::Key k, term::ModMask m = term::kModNone) {
  // Control keys come with their code as rune and Ctrl set, as the terminal layer gives them.
  if (k < 32 && k != term::kKeyBackspace && k != term::kKeyTab && k != term::kKeyEnter &&
      k != term::kKeyEsc)
    return KeyEvent{k, static_cast<char32_t>(k), static_cast<term::ModMask>(m | term::kModCtrl)};
  return KeyEvent{k, 0, m};
}
KeyEvent R(char32_t r, term::ModMask m = term::kModNone) { return KeyEvent{term::kKeyRune, r, m}; }

// Each char becomes one rune with no UTF-8 decoding, so the text must be ASCII; wider characters
// are sent with R(). The handler is fetched anew for each character.
void Type(InputField& f, std::string_view ascii) {
  for (char c : ascii) f.InputHandler()(R(static_cast<char32_t>(c)), [](PrimitivePtr) {});
}

// Each row starts from a set text and plays its keys in order. Word moves land on the start of a
// word: from the end of "one two three" (13), Alt-b goes to 8 and a second word move left to 4.
// Ctrl-W takes trailing spaces along with the word before them, and Ctrl-U empties the whole line
// even when the cursor is not at its end.
TEST(InputFieldTest, EditingKeys) {
  struct Case {
    std::string text;  // set first; the cursor is then at its end
    std::vector<KeyEvent> keys;
    std::string want;
    // A byte index, not a column: after U+754C (3 bytes) and U+00E9 (2 bytes) it is 5, though only
    // two characters precede it.
    std::size_t cursor;
  } cases[] = {
      {"", {R('a'), R('b'), R('c')}, "abc", 3},
      {"hello", {K(term::kKeyHome), R('X')}, "Xhello", 1},
      {"hello", {K(term::kKeyCtrlA), K(term::kKeyCtrlE)}, "hello", 5},
      {"hello", {R('a', term::kModAlt)}, "hello", 0},
      {"hello", {K(term::kKeyHome), R('e', term::kModAlt)}, "hello", 5},
      {"hello", {K(term::kKeyEnd)}, "hello", 5},
      {"hello", {R('x', term::kModAlt)}, "hellox", 6},
      {"hello", {K(term::kKeyLeft), K(term::kKeyLeft), K(term::kKeyBackspace)}, "helo", 2},
      {"hello", {K(term::kKeyBackspace2)}, "hell", 4},
      {"hello", {K(term::kKeyHome), K(term::kKeyDelete)}, "ello", 0},
      {"hello", {K(term::kKeyDelete)}, "hello", 5},
      {"hello", {K(term::kKeyHome), K(term::kKeyBackspace)}, "hello", 0},
      {"hello", {K(term::kKeyHome), K(term::kKeyRight), K(term::kKeyCtrlK)}, "h", 1},
      {"hello", {K(term::kKeyLeft), K(term::kKeyCtrlU)}, "", 0},
      {"one two", {K(term::kKeyCtrlW)}, "one ", 4},
      {"one two  ", {K(term::kKeyCtrlW)}, "one ", 4},
      {"one two three", {R('b', term::kModAlt)}, "one two three", 8},
      {"one two three",
       {R('b', term::kModAlt), K(term::kKeyLeft, term::kModAlt)},
       "one two three",
       4},
      {"one two three", {K(term::kKeyHome), R('f', term::kModAlt)}, "one two three", 4},
      {"one two three",
       {K(term::kKeyHome), R('f', term::kModAlt), K(term::kKeyRight, term::kModAlt)},
       "one two three",
       8},
      // Clusters, not bytes: e with a combining accent, and a wide character.
      {"e\u0301x", {K(term::kKeyLeft), K(term::kKeyLeft)}, "e\u0301x", 0},
      {"e\u0301x", {K(term::kKeyBackspace), K(term::kKeyBackspace)}, "", 0},
      {"a\u754C", {K(term::kKeyBackspace)}, "a", 1},
      {"\u754Cb", {K(term::kKeyHome), K(term::kKeyRight), R(U'\u00E9')}, "\u754C\u00E9b", 5},
      // Keys without an editing meaning, and control characters, change nothing.
      {"hi", {K(term::kKeyF1), K(term::kKeyPgUp), R(U'\x1b'), R(U'\x7f')}, "hi", 2},
  };
  for (const Case& c : cases) {
    InputField field;
    // A new field per row keeps the cursor and scroll offset of one case out of the next.
    field.SetText(c.text);
    for (const KeyEvent& k : c.keys) field.InputHandler()(k, [](PrimitivePtr) {});
    EXPECT_EQ(field.GetText(), c.want) << c.text;
    EXPECT_EQ(field.CursorPos(), c.cursor) << c.text;
  }
}

TEST(InputFieldTest, EditingEndsWithDoneThenFinished) {
  InputField field;
  std::vector<std::string> calls;
  field.SetDoneFunc([&](term::Key k) { calls.push_back("done " + std::to_string(k)); });
  field.SetFinishedFunc([&](term::Key k) { calls.push_back("finished " + std::to_string(k)); });
  // These are the six keys that end editing; each should add two entries, first from done and then
  // from finished.
  for (term::Key k : {term::kKeyEnter, term::kKeyEsc, term::kKeyTab, term::kKeyBacktab,
                      term::kKeyUp, term::kKeyDown})
    field.InputHandler()(K(k), [](PrimitivePtr) {});
  // F2 does not end editing, so the count below stays at 6 * 2 = 12.
  field.InputHandler()(K(term::FunctionKey(2)), [](PrimitivePtr) {});
  // An ASSERT, because the lines below index into calls and must not run on a shorter list.
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[0], "done 13");
  EXPECT_EQ(calls[1], "finished 13");
  // Down is the sixth key, so its second call sits at index 2 * 5 + 1 = 11.
  EXPECT_EQ(calls[11], "finished " + std::to_string(term::kKeyDown));
}

TEST(InputFieldTest, AcceptanceFunctionFiltersTypedCharacters) {
  InputField field;
  std::vector<std::string> changes;
  field.SetFieldWidth(3)
      .SetAcceptanceFunc([](std::string_view text, char32_t typed) {
        return text.size() <= 3 && typed >= U'0' && typed <= U'9';
      })
      .SetChangedFunc([&](const std::string& t) { changes.push_back(t); });
  // The function judges the text as it would become: "a" fails the digit range, "3" gives three
  // bytes and passes, "4" would give four and is refused. Refused characters do not call the
  // changed function, hence three entries for five keys.
  Type(field, "12a34");
  EXPECT_EQ(field.GetText(), "123");
  EXPECT_THAT(changes, ElementsAre("1", "12", "123"));
  field.InputHandler()(K(term::kKeyLeft), [](PrimitivePtr) {});
  EXPECT_EQ(changes.size(), 3u);  // moving the cursor changes no text
  // The cursor stands at 2, between "2" and "3", so the "2" goes.
  field.InputHandler()(K(term::kKeyBackspace), [](PrimitivePtr) {});
  EXPECT_THAT(changes.back(), "13");
}

TEST(InputFieldTest, DigitFilterTakesDecimalDigitsOfAnyScriptWithinTheByteLimit) {
  InputField field;
  field.SetAcceptanceFunc(AcceptDigits(3));
  Type(field, "12a3");
  EXPECT_EQ(field.GetText(), "123");
  Type(field, "4");
  EXPECT_EQ(field.GetText(), "123") << "a fourth byte is refused";
  // Back to one byte, so that a two-byte digit fills the limit of three exactly.
  field.SetText("1");
  field.InputHandler()(R(U'\u0663'), [](PrimitivePtr) {});  // ARABIC-INDIC DIGIT THREE, 2 bytes
  EXPECT_EQ(field.GetText(), "1\u0663");
  field.InputHandler()(R(U'\u0663'), [](PrimitivePtr) {});  // would make 5 bytes
  EXPECT_EQ(field.GetText(), "1\u0663");
  for (char32_t not_digit : {U'\u00b2', U'\u2155', U'x', U' '}) {  // superscript two, a fraction
    // Emptied each round, so a refusal can only come from the character itself and not from the
    // length.
    field.SetText("");
    field.InputHandler()(R(not_digit), [](PrimitivePtr) {});
    EXPECT_EQ(field.GetText(), "") << static_cast<int>(not_digit);
  }
}

TEST(InputFieldTest, PasteInsertsAtTheCursorThroughTheFilter) {
  InputField field;
  field.SetAcceptanceFunc(AcceptDigits(3));
  field.SetText("9");
  field.InputHandler()(K(term::kKeyHome), [](PrimitivePtr) {});
  // Starting before the "9": "1" and "2" go in, "a" is refused, the line break turns into a space
  // and is refused too, and "3" and "4" would each make a fourth byte.
  field.PasteHandler()("1a2\n34");
  EXPECT_EQ(field.GetText(), "129") << "digits only, at most 3 bytes, before the cursor's text";
  EXPECT_EQ(field.CursorPos(), 2u);
  InputField plain;
  plain.PasteHandler()("\xff\xfe ok");  // bad bytes become replacement characters
  EXPECT_EQ(plain.GetText(), "\xEF\xBF\xBD\xEF\xBF\xBD ok");
}

// Past its byte bound a field takes nothing more, typed or pasted, and a character never
// goes in half.
TEST(InputFieldTest, MaxBytesBoundsTypedAndPastedText) {
  InputField field;
  field.SetMaxBytes(8);
  Type(field, "abcdef");
  field.PasteHandler()("\xe4\xb8\x96\xe4\xb8\x96");  // 3 bytes each: one fits, then none
  // Six bytes are held and each character needs three: 6 + 3 = 9 is over 8, so neither goes in.
  EXPECT_EQ(field.GetText(), "abcdef");
  // "gh" fills the field to exactly 8 bytes; the megabyte behind it must leave no trace.
  field.PasteHandler()("gh" + std::string(std::size_t{1} << 20, 'x'));
  EXPECT_EQ(field.GetText(), "abcdefgh");
  Type(field, "z");
  EXPECT_EQ(field.GetText(), "abcdefgh");
  field.InputHandler()(K(term::kKeyBackspace2), [](PrimitivePtr) {});
  // Seven bytes are left after the deletion, and 7 + 3 = 10 is over 8, so the one free byte stays
  // unused.
  field.PasteHandler()("\xe4\xb8\x96");
  EXPECT_EQ(field.GetText(), "abcdefg") << "a character that does not fit whole stays out";
}

class InputFieldDrawTest : public ::testing::Test {
 protected:
  // Draws the field focused into a 12-cell row.
  std::string Draw(int width = 12) {
    // The focus is not set here; tests that check the cursor call Focus() first. The same screen
    // serves every draw of a test, so cells left over from an earlier, longer text would show up
    // in the row.
    field.SetRect(0, 0, width, 1);
    field.Draw(screen);
    return screen.Row(0);
  }
  // -1 stands for no cursor, a value that no column can have.
  int CursorX() const { return screen.Cursor() ? screen.Cursor()->first : -1; }

  term::MemoryScreen screen{12, 1};
  InputField field;
};

TEST_F(InputFieldDrawTest, LongTextScrollsToKeepTheCursorInTheLastColumn) {
  field.SetFieldWidth(10);
  field.Focus([](PrimitivePtr) {});
  Type(field, "abcdefghijklmno");
  // The cursor after the last character needs a cell of its own, so ten cells show nine of the
  // fifteen characters, starting at byte 6.
  EXPECT_EQ(Draw(), "ghijklmno   ");
  EXPECT_EQ(CursorX(), 9);
  EXPECT_EQ(screen.StyleAt(9, 0).bg, term::kBlue);    // the field's ten cells
  EXPECT_EQ(screen.StyleAt(10, 0).bg, term::kBlack);  // the box behind it
  field.InputHandler()(K(term::kKeyHome), [](PrimitivePtr) {});
  EXPECT_EQ(Draw(), "abcdefghij  ");
  EXPECT_EQ(CursorX(), 0);
  field.InputHandler()(K(term::kKeyRight), [](PrimitivePtr) {});
  // The cursor is still within the visible part, so the text does not scroll.
  EXPECT_EQ(Draw(), "abcdefghij  ");
  EXPECT_EQ(CursorX(), 1);
}

TEST_F(InputFieldDrawTest, PlaceholderUntilSomethingIsTyped) {
  field.SetPlaceholder("name");
  field.Focus([](PrimitivePtr) {});
  EXPECT_EQ(Draw(), "name        ");
  EXPECT_EQ(screen.StyleAt(0, 0).fg.Code(), 274);
  // The placeholder is not text, so the cursor stays at the field's start.
  EXPECT_EQ(CursorX(), 0);
  Type(field, "x");
  EXPECT_EQ(Draw(), "x           ");
  EXPECT_EQ(screen.StyleAt(0, 0).fg, term::kWhite);
  EXPECT_EQ(CursorX(), 1);
}

TEST_F(InputFieldDrawTest, TypedTagsShowLiterallyAndMasksHideText) {
  Type(field, "[red]x");
  // Read as a tag, "[red]" would take no cells and colour the "x"; here all six characters show,
  // and the "x" stays white.
  EXPECT_EQ(Draw(), "[red]x      ");
  EXPECT_EQ(screen.StyleAt(5, 0).fg, term::kWhite);
  field.SetMaskCharacter(U'*');
  EXPECT_EQ(Draw(), "******      ");
}

TEST_F(InputFieldDrawTest, LabelBeforeTheField) {
  field.SetLabel("[::b]Name").SetText("Al");
  field.Focus([](PrimitivePtr) {});
  EXPECT_EQ(Draw(), "NameAl      ");
  EXPECT_EQ(screen.StyleAt(0, 0),
            term::Style().Foreground(term::kYellow).Bold().Background(term::kBlack));
  // The label's tag takes no width: four cells of "Name" plus two of "Al".
  EXPECT_EQ(CursorX(), 6);
  // The field now covers columns 6 to 8, so the background changes between 8 and 9.
  field.SetLabelWidth(6).SetFieldWidth(3);
  EXPECT_EQ(Draw(), "Name  Al    ");
  EXPECT_EQ(screen.StyleAt(8, 0).bg, term::kBlue);
  EXPECT_EQ(screen.StyleAt(9, 0).bg, term::kBlack);
}

TEST(InputFieldMouseTest, PressingOverTheFieldFocusesIt) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto screen = std::make_shared<term::MemoryScreen>(20, 2);
  Application app(clock);
  app.SetScreen(screen).SetFrameInterval(std::chrono::milliseconds(0));
  auto field = std::make_shared<InputField>(), other = std::make_shared<InputField>();
  auto grid = std::make_shared<Grid>();
  // The last argument marks the item that takes the focus at the start, so the press has to move
  // it away from the second field.
  grid->AddItem(field, 0, 0, 1, 1, 0, 0, false).AddItem(other, 1, 0, 1, 1, 0, 0, true);
  app.SetRoot(grid, true);
  ASSERT_TRUE(app.Start());
  EXPECT_EQ(app.GetFocus(), other);
  app.PostEvent(term::MouseEvent{3, 0, term::kButton1, term::kModNone});
  // The posted press takes effect here, and the redraw puts the cursor in the newly focused field.
  app.Pump();
  EXPECT_EQ(app.GetFocus(), field);
  EXPECT_FALSE(other->HasFocus());
  // The field is empty, so the cursor is at its start and not at the pressed column 3.
  EXPECT_EQ(screen->Cursor(), (std::pair{0, 0}));
}

}  // namespace
}  // namespace quadrel::toolkit
