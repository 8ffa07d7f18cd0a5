/*
 * Pins down what EditConfigText does with the text of a YAML configuration: it takes the text and
 * a list of edits and gives back the changed text, or an error. An edit pairs a path of keys with
 * a new value, here a text, a number or a list of texts. One table holds layouts whose result must
 * match byte for byte, so comments, spacing and line endings around the edited value count too.
 * The other holds layouts that must be refused, with the reason in the message. Both work on
 * strings in memory, with no file involved.
 */
#include "cmd/quadrel/config_edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quadrel::client {
namespace {

using List = std::vector<std::string>;

// The path has one key, so the edit is at the top level. The text is passed bare: quoting is up to
// EditConfigText, which turns yes into "yes" but leaves Bob plain.
ConfigEdit Name(std::string name) { return {{"name"}, std::move(name)}; }
// The list is the complete new set of keys, not an addition: to add Space to Up and k, a row
// passes all three. An empty list leaves the action in the file with [] as its value.
ConfigEdit Keys(std::string action, List keys) { return {{"input", std::move(action)}, keys}; }

// Items found in both the old and the new list must keep their lines. Going from Left, h, H to
// Left, H drops the line of h together with its comment, while "- Left  # arrow" stays as it was.
TEST(EditConfigTextTest, ChangesOnlyTheEditedLines) {
  const struct {
    const char* what;
    std::string text;
    // Edits go in with one call and need not follow the order of the file: one row passes the keys
    // before the name, and still wants the name changed in place and input added at the end.
    std::vector<ConfigEdit> edits;
    std::string want;
  } cases[] = {
      {"a name", "name: Ada\n", {Name("Bob")}, "name: Bob\n"},
      {"comments around a name stay",
       "# my settings\nname: Ada   # that's me\n\n# end\n",
       {Name("Bob")},
       "# my settings\nname: Bob   # that's me\n\n# end\n"},
      {"a quoted name", "name: 'Ada # x'  # c\n", {Name("B b")}, "name: B b  # c\n"},
      {"an empty name", "name:\n", {Name("Bob")}, "name: Bob\n"},
      {"a name that needs quotes", "name: Ada\n", {Name("yes")}, "name: \"yes\"\n"},
      {"a name over several lines",
       "name: |\n  Ada\n  Lovelace\nother: 1\n",
       {Name("Bob")},
       "name: Bob\nother: 1\n"},
      {"a missing name goes last", "# nothing yet\n", {Name("Bob")}, "# nothing yet\nname: Bob\n"},
      {"a number is written plain where it stands",
       "das-ms: \"100\"  # mine\nname: Ada\n",
       {{{"das-ms"}, 90}},
       "das-ms: 90  # mine\nname: Ada\n"},
      {"a missing number goes last", "name: Ada\n", {{{"arr-ms"}, 0}}, "name: Ada\narr-ms: 0\n"},
      {"an empty file", "", {Name("Bob")}, "name: Bob\n"},
      {"an empty mapping", "{}\n", {Name("Bob")}, "name: Bob\n"},
      {"an empty mapping with a comment",
       "# new\n{}  # empty\n",
       {Name("Bob")},
       "# new\n# empty\nname: Bob\n"},
      {"a key added to a list keeps the comments",
       "input:\n  hard-drop:  # drops\n  - Up   # arrow\n  - k\nname: x\n",
       {Keys("hard-drop", {"Up", "k", "Space"})},
       "input:\n  hard-drop:  # drops\n  - Up   # arrow\n  - k\n  - Space\nname: x\n"},
      {"a key removed from the middle",
       "input:\n  move-left:\n  - Left  # arrow\n  - h  # vi\n  - H\n",
       {Keys("move-left", {"Left", "H"})},
       "input:\n  move-left:\n  - Left  # arrow\n  - H\n"},
      {"a key added where it comes in the list",
       "input:\n  rotate-cw:\n    - x\n    - X\n",
       {Keys("rotate-cw", {"c", "x", "v", "X"})},
       "input:\n  rotate-cw:\n    - c\n    - x\n    - v\n    - X\n"},
      {"the last key removed",
       "input:\n  rotate-cw: # cw\n  - x\nname: a\n",
       {Keys("rotate-cw", {})},
       "input:\n  rotate-cw: [] # cw\nname: a\n"},
      {"a list on one line stays on one line",
       "input:\n  hard-drop: [Up, k]  # c\n",
       {Keys("hard-drop", {"Up", "k", "Alt+,"})},
       "input:\n  hard-drop: [Up, k, \"Alt+,\"]  # c\n"},
      {"a null list",
       "input:\n  rotate-cw: ~\n",
       {Keys("rotate-cw", {"x"})},
       "input:\n  rotate-cw: [x]\n"},
      {"an empty mapping of actions",
       "input: {}  # none yet\nname: a\n",
       {Keys("hard-drop", {"Up"})},
       "input:  # none yet\n  hard-drop:\n  - Up\nname: a\n"},
      {"input with nothing under it",
       "input:\nname: a\n",
       {Keys("hard-drop", {"Up"})},
       "input:\n  hard-drop:\n  - Up\nname: a\n"},
      {"an action written in another case keeps its spelling",
       "input:\n  Hard-Drop:\n  - Up\n",
       {Keys("hard-drop", {"Up", "k"})},
       "input:\n  Hard-Drop:\n  - Up\n  - k\n"},
      {"a second entry for the action goes",
       "input:\n  hard-drop:\n  - Up\n  HARD-DROP:\n  - k\n  soft-drop: [Down]\nname: x\n",
       {Keys("hard-drop", {"Space"})},
       "input:\n  hard-drop:\n  - Space\n  soft-drop: [Down]\nname: x\n"},
      {"a new action goes after the others, before what follows",
       "input:\n  hard-drop:\n  - Up\n  # soft-drop: [j]\n\n# the name\nname: x\nother: {a: 1}  # "
       "kept\n",
       {Keys("soft-drop", {"Down"})},
       "input:\n  hard-drop:\n  - Up\n  # soft-drop: [j]\n  soft-drop:\n  - Down\n\n# the name\n"
       "name: x\nother: {a: 1}  # kept\n"},
      {"children indented by four",
       "input:\n    hard-drop:\n        - Up\n",
       {Keys("rotate-cw", {"x"})},
       "input:\n    hard-drop:\n        - Up\n    rotate-cw:\n    - x\n"},
      {"a missing input goes last",
       "name: a  # me",
       {Keys("hard-drop", {"Up"}), Name("b")},
       "name: b  # me\ninput:\n  hard-drop:\n  - Up\n"},
      {"line endings of the file",
       "name: a\r\nother: 1\r\n",
       {Keys("rotate-cw", {"x"})},
       "name: a\r\nother: 1\r\ninput:\r\n  rotate-cw:\r\n  - x\r\n"},
      {"a byte-order mark", "\xEF\xBB\xBFname: a\n", {Name("b")}, "\xEF\xBB\xBFname: b\n"},
      {"directives and a document start",
       "%YAML 1.2\n---\nname: a\n",
       {Name("b")},
       "%YAML 1.2\n---\nname: b\n"},
      {"a list at the top",
       "servers:\n- a:1984\n- b\n",
       {{{"servers"}, List{"b", "c"}}},
       "servers:\n- b\n- c\n"},
      {"no edits", "name: a # x\n", {}, "name: a # x\n"},
  };
  for (const auto& c : cases) {
    auto edited = EditConfigText(c.text, c.edits);
    // Must be an ASSERT, since the next check dereferences the result. It also ends the test, so
    // rows after a refused one are not tried, whereas a wrong text is reported and the loop goes
    // on.
    ASSERT_TRUE(edited.has_value()) << c.what << ": " << edited.error().What();
    EXPECT_EQ(*edited, c.want) << c.what;
  }
}

// A refusal can come from a part the edit does not touch: most rows that change the name fail over
// something else. The row with &a to &e has no loop, but each level repeats the one before ten
// times, so five short lines stand for 10^5 = 100000 numbers and are refused like a tree without
// end.
TEST(EditConfigTextTest, LayoutsItCannotFollowFailWithTheReason) {
  const struct {
    std::string text;
    ConfigEdit edit;
    // A part of the message is enough, as it is matched with HasSubstr; rows give the line number
    // where it matters.
    std::string error;
  } cases[] = {
      {"{name: a}\n", Name("b"), "line 1: only \"key: value\" entries can be edited"},
      {"name: &n a\nother: *n\n", Name("b"), "anchors, aliases and tags"},
      {"input: {hard-drop: [Up]}\n", Keys("rotate-cw", {"x"}),
       "line 1: input on one line cannot be edited by line"},
      {"name: a\n---\nname: b\n", Name("c"), "line 2: document markers cannot be edited"},
      {"name: a\n...\n", Name("c"), "line 2: document markers cannot be edited"},
      {"input:\n  hard-drop:\n  - \"Up\n    x\"\n", Keys("hard-drop", {"k"}),
       "line 3: a list item that does not read alone"},
      {"input:\n  hard-drop:\n  - [Up]\n", Keys("hard-drop", {"k"}),
       "line 3: a list item that is not a text"},
      {"name: [", Name("b"), "the text is not YAML"},
      {"- a\n", Name("b"), "the text is no mapping"},
      {"name: a\n", Name("bad\xff"), "a value is not valid UTF-8"},
      // Found by fuzzing: an alias inside what it names makes a tree without end.
      {"input:\n  soft-drop: &k\n  - : *k\nname: ~\n", Name("b"),
       "the text nests too deeply, or refers to itself"},
      {"name: a\nx:\n- &a [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n- &b [*a, *a, *a, *a, *a, *a, *a, *a, "
       "*a, *a]\n"
       "- &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n- &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, "
       "*c]\n"
       "- &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n",
       Name("b"), "the text nests too deeply, or refers to itself"},
      {"name: a\n", {{"a", "b", "c"}, std::string("x")}, "a path of 3 keys"},
  };
  for (const auto& c : cases) {
    auto edited = EditConfigText(c.text, {c.edit});
    ASSERT_FALSE(edited.has_value()) << c.text << " gave " << *edited;
    EXPECT_THAT(edited.error().What(), ::testing::HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace quadrel::client
