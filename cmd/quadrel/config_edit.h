#pragma once
// Changes values in the text of a YAML configuration file line by line, so that everything an
// edit does not touch (comments, blank lines, keys the client does not know, the order, the
// quoting and the indentation of the rest) stays as the player wrote it. yaml-cpp reads the
// file but cannot write it back with its comments.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"

namespace quadrel::client {

// One value to set.
struct ConfigEdit {
  // A key of the top mapping ("name"), or a key of the top mapping and a key of the mapping
  // under it ("input", "hard-drop"); the second is matched in any ASCII case, as the reader
  // takes actions, and later entries that match too are removed.
  std::vector<std::string> path;
  // A text, a list of texts, or a whole number (written plain, as the reader takes numbers).
  std::variant<std::string, std::vector<std::string>, int> value;
  bool operator==(const ConfigEdit&) const = default;
};

// The text with every edit applied, in order. A value that is there is replaced where it
// stands (keeping the comment after it); a list keeps the lines, and the comments, of the items
// that stay, and new items go where they come in the new list; a key that is missing is added
// at the end of its mapping. The result is read back and compared with the tree the edits
// should give: a text whose layout the line editing cannot follow (a flow mapping holding
// entries, anchors and aliases, several documents, items over several lines) fails, saying
// why, and so does text that is not YAML or not a mapping. A failure changes nothing.
std::expected<std::string, Error> EditConfigText(std::string_view text,
                                                 const std::vector<ConfigEdit>& edits);

}  // namespace quadrel::client
