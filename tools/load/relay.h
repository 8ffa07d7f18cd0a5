#pragma once
// The floor a server's cost is measured against: a bare relay on one io thread that takes
// the same connections, reads the same lines and writes broadcasts of the same bytes,
// without decoding commands and without game rules. Members are grouped by the game number
// of their join line; each group gets every member's latest playfield, as reported, every
// 850 ms. What a client needs to play is answered from canned lines: the join answer and
// start, pongs (the ping line with its code changed), garbage passed to the next member, and
// a new start once all but one have topped out.

#include <string>

namespace quadrel::load {

// Serves address (NetworkAndAddress form) until SIGINT or SIGTERM; groups start once they
// have group_size members. Gives the exit status.
int RunRelay(const std::string& address, int group_size);

}  // namespace quadrel::load
