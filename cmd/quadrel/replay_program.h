#pragma once
// quadrel --replay FILE: a recorded match (docs/recording.md) on the game screen. The file is
// read before the screen starts, so a file that cannot be played (a newer version, a cut or
// damaged one) ends the program with the reader's message and status 1.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quadrel/replay_player.h"
#include "pkg/replay/recording.h"

namespace quadrel::client {

struct Gui;
class ClientState;

// Shows the recording on gui's game screen and hands it the keys: the replay's
// (HandleReplayKey), q or Esc to stop the application. Gives the player, started.
std::shared_ptr<ReplayPlayer> ShowReplay(Gui& gui, ClientState& state, replay::Recording recording);

// The whole program: reads path, runs the screen until q, Esc or a signal. print writes a line
// to standard error. scale above 0 fixes the rendering scale. Gives the exit status.
int RunReplay(const std::string& path, int scale,
              const std::function<void(std::string_view)>& print);

}  // namespace quadrel::client
