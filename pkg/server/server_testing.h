/*
 * Drives a server and its scripted clients from one manual clock, so a test decides when time
 * passes. Scenario builds the server, hands it one end of each local connection pair and keeps the
 * other in a Client. Sending a record writes it to the client's end, runs what is due and then
 * drains every client, so replies can be checked as soon as the call returns. Received records
 * pile up in each Client until cleared, and the typed queries filter that pile.
 */
#pragma once
// Test helpers for the server's rules in virtual time: players are stream-less connection
// pairs, so every step happens at an exact instant of a ManualClock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/net/conn.h"
#include "pkg/server/server.h"

namespace quadrel::game::testing {

// One scripted client: writes records, collects what the server sends.
struct Client {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Conn> server_side;
  std::vector<GameCommandAny> got;

  void Pump() {
    while (auto c = conn->TryReceive()) got.push_back(std::move(*c));
  }
  template <typename T>
  std::vector<T> All() const {
    std::vector<T> out;
    for (const auto& c : got) {
      if (const auto* t = std::get_if<T>(&c)) out.push_back(*t);
    }
    return out;
  }
  // A Player of zero or below marks a message as the server's own; chat carries a positive player
  // number and is left out.
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& m : All<GameCommandMessage>()) {
      if (m.Player <= 0) out.push_back(m.Message);
    }
    return out;
  }
  // Taken from the first join answer still held, so it is 0 before an answer arrives and again
  // after Clear.
  std::int32_t ID() const {
    auto answers = All<GameCommandJoinGame>();
    return answers.empty() ? 0 : answers.front().PlayerID;
  }
  void Clear() { got.clear(); }
};

class Scenario {
 public:
  explicit Scenario(int log_level = kLogStandard, ServerSettings settings = {},
                    std::shared_ptr<clock::ManualClock> clock = nullptr)
      : clock_(clock ? std::move(clock) : std::make_shared<clock::ManualClock>()) {
    auto s = NewServer({}, log_level, clock_, std::move(settings));
    EXPECT_TRUE(s.has_value());
    server_ = *s;
    server_->SetLogger([this](std::string line) {
      std::lock_guard lock(log_mu_);
      logs_.push_back(std::move(line));
    });
  }
  // Running the clock after Stop lets work already due finish while the log members that the
  // logger writes to still exist.
  ~Scenario() {
    server_->Stop();
    clock_->RunDue();
  }

  Client& Connect() {
    auto [client, server_side] = NewLocalConnPair(clock_);
    server_->Incoming({"Anonymous", server_side});
    // Each Client is allocated separately, so references handed out earlier stay valid when the
    // vector grows.
    clients_.push_back(std::make_unique<Client>(Client{client, server_side, {}}));
    // Runs the server's due work but drains nothing; got stays empty until the next Run or
    // Advance.
    clock_->RunDue();
    return *clients_.back();
  }
  Client& Join(std::string name, std::int32_t game_id = 0, ListedGame listing = {}) {
    Client& c = Connect();
    GameCommandJoinGame join;
    join.Name = std::move(name);
    join.GameID = game_id;
    join.Listing = std::move(listing);
    Send(c, join);
    return c;
  }
  // A connection that asks to watch game_id.
  Client& Watch(std::string name, std::int32_t game_id) {
    Client& c = Connect();
    Send(c, GameCommandJoinGame{.Name = std::move(name), .GameID = game_id, .Watch = true});
    return c;
  }
  template <typename T>
  void Send(Client& c, const T& record) {
    c.conn->Write(record);
    Run();
  }
  void Run() { Advance(0ms); }
  void Advance(clock::Duration d) {
    clock_->Advance(d);
    // Everyone is drained, not just the sender, since one client's record can produce output for
    // others.
    for (auto& c : clients_) c->Pump();
  }
  // Two players in game 1 and their match started.
  std::pair<Client*, Client*> StartedPair(std::int32_t game_id = 0, ListedGame listing = {}) {
    Client& a = Join("alice", game_id, listing);
    Client& b = Join("bob", GameOf(a)->ID);
    Advance(kAutoStartDelay);
    return {&a, &b};
  }
  // Searches players only, so a spectator's connection gives null. The server lock is taken before
  // each game's, and both are released on return: lock the game before reading its changing
  // fields.
  std::shared_ptr<Game> GameOf(const Client& c) {
    server_->RLock();
    std::shared_ptr<Game> found;
    for (const auto& [id, g] : server_->Games) {
      std::lock_guard lock(*g);
      for (const auto& [pid, p] : g->Players) {
        if (p->Conn == c.server_side) found = g;
      }
    }
    server_->RUnlock();
    return found;
  }
  std::shared_ptr<Game> GameByID(std::int32_t id) {
    server_->RLock();
    auto it = server_->Games.find(id);
    auto g = it == server_->Games.end() ? nullptr : it->second;
    server_->RUnlock();
    return g;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }
  Server& server() { return *server_; }
  clock::ManualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<clock::ManualClock> clock_;
  std::shared_ptr<Server> server_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

}  // namespace quadrel::game::testing
