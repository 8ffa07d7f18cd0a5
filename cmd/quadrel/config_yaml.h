#pragma once
// The pieces of YAML the configuration file is written with: texts quoted only where a reader
// would take them for something else, and the comparison of two parsed trees (what an edit
// must leave alone has to read back the same).

#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace YAML {
class Node;
}

namespace quadrel::client {

// A text as a block value: plain when a YAML 1.1 or 1.2 reader gives back the same text,
// double-quoted (with escapes for controls and line breaks) otherwise. Fails with
// "<what> is not valid UTF-8".
std::expected<std::string, Error> YamlText(const std::string& text, std::string_view what);

// The same inside a flow sequence ("[a, b]"), where ",", "[", "]", "{" and "}" also need quotes.
std::expected<std::string, Error> YamlFlowText(const std::string& text, std::string_view what);

// The text with A to Z in lower case (actions are read in any case).
std::string LowerAscii(std::string_view text);

// Whether a parsed tree is one the client will walk: at most 64 levels deep and 100,000 nodes,
// counted as a walk meets them. Anchors and aliases can make a tree that refers to itself, or
// one that grows with every level; neither passes.
bool WalkableYaml(const YAML::Node& node);

// Two parsed trees hold the same data (both must be WalkableYaml): kinds, texts, items in order,
// and mappings with the same keys and values in any order.
bool SameYaml(const YAML::Node& a, const YAML::Node& b);

}  // namespace quadrel::client
