/*
 * Runs one request for a server's game list: it connects, starts the time limit, sends the request
 * and reads commands until the list comes, then reports through the caller's callback. The
 * connection, receive and timer callbacks share one reference-counted object, and its mutex
 * decides which of them ends the fetch. The connection is stored before the first read, because
 * each read takes it from the shared object.
 */
#include "cmd/quadrel/game_list_fetch.h"

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "pkg/game/game.h"

namespace quadrel::client {

namespace {

// One fetch: the first of answer, end of the connection and time limit finishes it.
struct GameListFetch : std::enable_shared_from_this<GameListFetch> {
  std::shared_ptr<clock::Clock> clock;
  std::function<void(GameListResult)> done;
  std::mutex mu;
  bool finished = false;
  std::shared_ptr<game::Conn> conn;
  clock::TimerId timer = clock::kNoTimer;

  // The callback and the connection are moved out under the lock but used after it is released, so
  // neither Close nor the caller's code runs with mu held. A later caller finds finished set and
  // leaves.
  void Finish(GameListResult result) {
    std::function<void(GameListResult)> fn;
    std::shared_ptr<game::Conn> c;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      fn = std::move(done);
      c = std::move(conn);
      if (timer != clock::kNoTimer) clock->Cancel(std::exchange(timer, clock::kNoTimer));
    }
    if (c) c->Close();
    if (fn) fn(std::move(result));
  }

  void Next() {
    std::shared_ptr<game::Conn> c;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      c = conn;
    }
    auto self = shared_from_this();
    c->Receive([self](std::optional<game::GameCommandAny> cmd) {
      if (!cmd) return self->Finish(std::nullopt);
      if (auto* list = std::get_if<game::GameCommandListGames>(&*cmd)) {
        // A peer's names are cleaned where received, as players' names are.
        for (auto& g : list->Games) g.Name = game::GameName(g.Name);
        return self->Finish(std::move(list->Games));
      }
      self->Next();  // anything else is skipped; the limit is not restarted
    });
  }
};

}  // namespace

void fetchGameList(const GameListFetchEnv& env, std::string address,
                   std::function<void(GameListResult)> done) {
  auto fetch = std::make_shared<GameListFetch>();
  fetch->clock = env.clock;
  fetch->done = std::move(done);
  const clock::Duration limit = env.limit;
  game::AsyncConnect(
      *env.io, env.clock, address,
      [fetch, limit](game::ConnectResult r) {
        if (!r) return fetch->Finish(std::nullopt);
        std::shared_ptr<game::Conn> conn = *r;
        {
          std::lock_guard lock(fetch->mu);
          fetch->conn = conn;
          // A weak reference keeps a pending timer from holding the fetch alive; the receive
          // callbacks hold it strongly while a read is outstanding.
          std::weak_ptr<GameListFetch> weak = fetch;
          fetch->timer = fetch->clock->RunAfter(limit, [weak] {
            if (auto f = weak.lock()) f->Finish(std::nullopt);
          });
        }
        conn->Write(game::GameCommandListGames{});
        fetch->Next();
      },
      env.conn_settings);
}

}  // namespace quadrel::client
