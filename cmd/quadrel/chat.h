#pragma once
// The chat line of the game screen: plain lines go to the joined game, slash commands rename
// the player on the server, ask for a ping or the server's statistics, show the version, and
// start or stop the CPU profiler. Runs on the terminal application's thread.

#include <string>
#include <string_view>

#include "cmd/quadrel/client_state.h"

namespace quadrel::toolkit {
class TextView;
}

namespace quadrel::client {

// What the chat line keeps between lines: the CPU profile being written, if any. Touched
// only on the terminal application's thread.
struct ChatState {
  std::string profile;  // empty: no profile running
};

// Handles one line as typed when Enter closes the chat line. Messages for the player go
// through state.LogMessage. A profile that cannot be started is reported there too, and the
// game goes on.
void HandleChatLine(ClientState& state, ChatState& chat, std::string_view line);

// Lines one PgUp or PgDn moves the message view: the log height less 2 from a height of 4 on,
// else the height itself.
int PageStep(int log_height);
// Scrolls a scrollable view one step up or down (never above its first line) and stops it
// following the end of the text; a view that does not scroll is left alone. Gives whether it
// moved.
bool PageMessages(toolkit::TextView& view, int log_height, bool up);

}  // namespace quadrel::client
