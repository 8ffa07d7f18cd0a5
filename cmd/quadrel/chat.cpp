/*
 * Turns one typed line into an action on the joined game, a logged message or a change of the CPU
 * profile. HandleChatLine compares a lower-case copy with the command prefixes but passes the line
 * on as typed, so a nickname or chat text keeps its case. ChatState carries the profile's name
 * from one line to the next, which lets the same command start and stop it. Paging is separate and
 * works only on the view's scroll offset.
 */
#include "cmd/quadrel/chat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/debug/cpu_profile.h"
#include "pkg/event/action.h"
#include "pkg/event/event.h"
#include "pkg/game/game.h"
#include "pkg/game/player.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

namespace {

bool ChatIsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view ChatTrim(std::string_view s) {
  while (!s.empty() && ChatIsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && ChatIsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ChatLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The caller must pass more than 6 bytes: substr(6) skips "/nick" and one more byte without
// checking what it is. The lock is held over the swap, the action and the swap back, so code that
// takes it cannot see the borrowed name.
void ChatRename(game::Game& g, std::string_view line) {
  std::lock_guard lock(g);
  auto it = g.Players.find(g.LocalPlayer);
  if (it == g.Players.end() || !it->second) return;
  // The command is built from the player's name; the shown name changes only when the
  // server's update arrives.
  std::string remembered = it->second->Name;
  it->second->Name = game::Nickname(line.substr(6));
  g.ProcessActionL(event::ActionNick);
  it->second->Name = std::move(remembered);
}

void ToggleProfile(ClientState& state, ChatState& chat, std::string_view line) {
  if (!chat.profile.empty()) {
    debug::StopCpuProfile();
    chat.profile.clear();
    state.LogMessage("Stopped profiling CPU usage");
    return;
  }
  // substr(5) would throw on a bare "/cpu" of 4 bytes, so that line gives an empty name instead.
  std::string name(line.size() < 5 ? std::string_view() : ChatTrim(line.substr(5)));
  if (name.empty()) {
    state.LogMessage("Profile name must be specified");
    return;
  }
  // The file goes in the working directory: over SSH the player is not the machine's user,
  // and a path could truncate any file the server's account can write.
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    state.LogMessage("Profile name must be a file name in the working directory");
    return;
  }
  // Opened here first because a failure leaves an errno to report, while StartCpuProfile gives
  // only success or failure. O_NOFOLLOW makes this open fail on a symbolic link instead of
  // truncating its target.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    state.LogMessage("Failed to profile CPU usage: " + name + ": " + std::strerror(errno));
    return;
  }
  ::close(fd);
  if (!debug::StartCpuProfile(name)) {
    state.LogMessage("Failed to profile CPU usage: the profiler did not start");
    return;
  }
  // Set only after a successful start, so after a failed one the next /cpu line tries to start
  // again.
  chat.profile = name;
  state.LogMessage("Started profiling CPU usage as " + name);
}

}  // namespace

void HandleChatLine(ClientState& state, ChatState& chat, std::string_view line) {
  if (ChatTrim(line).empty()) return;
  const std::string lower = ChatLower(line);
  auto starts = [&](std::string_view prefix) { return lower.starts_with(prefix); };
  auto joined = state.JoinedGame();
  if (starts("/nick")) {
    if (joined && line.size() > 6) ChatRename(*joined, line);
  } else if (starts("/ping")) {
    if (joined) joined->ProcessAction(event::ActionPing);
  } else if (starts("/stats")) {
    if (joined) joined->ProcessAction(event::ActionStats);
  } else if (starts("/version")) {
    const std::string& v = state.Version();
    state.LogMessage("quadrel version " + (v.empty() ? std::string("unknown") : v));
  } else if (starts("/cpu")) {
    ToggleProfile(state, chat, line);
  } else if (joined) {
    event::MessageEvent e{};
    e.Message = std::string(line);
    joined->PostEvent(std::move(e));
  } else {
    state.LogMessage("Message not sent - not currently connected to any game");
  }
}

// At height 10 the step is 8, so two lines stay in view; at height 2 the subtraction would give 0
// and paging would stand still.
int PageStep(int log_height) { return log_height >= 4 ? log_height - 2 : log_height; }

bool PageMessages(toolkit::TextView& view, int log_height, bool up) {
  if (!view.IsScrollable()) return false;
  const int step = PageStep(log_height);
  const int row = view.GetScrollOffset().first;
  view.ScrollTo(std::max(0, up ? row - step : row + step), 0);
  return true;
}

}  // namespace quadrel::client
