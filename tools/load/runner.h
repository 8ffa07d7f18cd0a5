#pragma once
// One run against one target: starts the target (the server, or the tool itself as the relay
// floor), ramps the bots up, measures, and takes everything down again.

#include <string>
#include <vector>

#include "tools/load/options.h"
#include "tools/load/report.h"

namespace quadrel::load {

// self: this program's path, started with --serve-relay for the floor; extra: arguments added
// to the server's.
Result RunAgainst(const Options& o, bool relay, std::string self,
                  std::vector<std::string> extra = {});

}  // namespace quadrel::load
