#pragma once
// Test helpers for games: a virtual clock, collected log lines, and players whose
// connections are stream-less pairs, so a test reads what the game wrote to each.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/clock/manual_clock.h"
#include "pkg/game/game.h"
#include "pkg/game/player.h"
#include "pkg/net/conn.h"
#include "pkg/wire/command.h"

namespace quadrel::game::testing {

class Lines {
 public:
  LogSink Sink() {
    return [this](std::string line) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One player of a server-side game as its client sees the wire.
struct Peer {
  std::shared_ptr<Conn> server_end;  // the player's connection, held by the game
  std::shared_ptr<Conn> client_end;  // what the client would read
  std::shared_ptr<Player> player;

  // Every command delivered so far.
  std::vector<GameCommandAny> Drain() {
    std::vector<GameCommandAny> out;
    while (auto c = client_end->TryReceive()) out.push_back(std::move(*c));
    return out;
  }
};

inline Peer NewPeer(const std::shared_ptr<clock::ManualClock>& clk, std::string_view name) {
  auto [server_end, client_end] = NewLocalConnPair(clk);
  Peer p{server_end, client_end, nullptr};
  p.player = NewPlayer(name, server_end, clk->Now());
  return p;
}

template <typename T>
std::vector<T> All(const std::vector<GameCommandAny>& cmds) {
  std::vector<T> out;
  for (const auto& c : cmds) {
    if (const auto* t = std::get_if<T>(&c)) out.push_back(*t);
  }
  return out;
}

inline std::vector<std::string> Messages(const std::vector<GameCommandAny>& cmds) {
  std::vector<std::string> out;
  for (const auto& m : All<GameCommandMessage>(cmds)) out.push_back(m.Message);
  return out;
}

}  // namespace quadrel::game::testing
