#include "cmd/quadrel/message_log.h"

namespace quadrel::client {

std::string StampedLine(clock::WallTime, std::string_view text) { return std::string(text); }

}  // namespace quadrel::client
