#pragma once
// The fast readers of lines in the plain form every peer writes. Inside pkg/wire only:
// DecodeLine tries them first and hands whatever they give up on to the general parser.
// Neither decides what a line means; each only skips the general parser's cost where it is
// sure to agree with it.

#include <optional>
#include <string_view>

#include "pkg/wire/codec.h"
#include "pkg/wire/line_handler.h"

namespace quadrel::game {

// A playfield report in the form every peer writes, {"cmd":12,"Data":{"m":{"<id>":<entry>,...}}}
// and nothing else: decimal identifiers without sign or leading zero, each once, every entry
// null or a playfield in its plain form. Read without the envelope's tree; nullopt for
// anything else, which the scan or the general parser then takes.
std::optional<DecodedLine> PlainReport(std::string_view line, const DecodeLimits& limits);

// Feeds h the events Boost.JSON's parser would give for the line when the line is in the
// plain form (no escapes or non-ASCII bytes in texts, integers without fraction or exponent,
// no comments). False for anything else, valid or not; h is then spoilt and the line goes to
// the general parser.
bool ScanPlainLine(std::string_view line, LineHandler& h);

}  // namespace quadrel::game
