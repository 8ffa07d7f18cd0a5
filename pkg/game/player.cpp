/*
 * Forwards a player's identifier, writes and closing to its connection, which stores the
 * identifier; without a connection the identifier reads 0, writes do nothing and the player counts
 * as terminated.
 */
#include "pkg/game/player.h"

#include "pkg/game/game.h"
#include "pkg/net/conn.h"

namespace quadrel::game {

std::int32_t Player::ID() const { return Conn ? Conn->Player() : 0; }

void Player::SetID(std::int32_t id) {
  if (Conn) Conn->SetPlayer(id);
}

void Player::Write(const EncodedCommand& c) {
  if (Conn) Conn->Write(c);
}

void Player::Write(const GameCommandAny& c) {
  // Terminated is tested first so that nothing is encoded for a connection already closed.
  if (Conn && !Conn->Terminated()) Conn->Write(EncodeCommand(c));
}

void Player::Close() {
  if (Conn) Conn->Close();
}

bool Player::Terminated() const { return !Conn || Conn->Terminated(); }

std::shared_ptr<Player> NewPlayer(std::string_view name, std::shared_ptr<game::Conn> conn,
                                  clock::TimePoint now) {
  auto p = std::make_shared<Player>();
  p->Name = Nickname(name);
  p->Conn = conn ? std::move(conn) : NewPlaceholderConn();
  p->Moved = now;
  return p;
}

}  // namespace quadrel::game
