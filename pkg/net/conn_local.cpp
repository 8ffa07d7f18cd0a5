// Connections made in this process: a pair wired back to back, one whose writes go to a
// function, and the placeholder that only carries a player.

#include <deque>
#include <memory>
#include <utility>

#include "pkg/net/conn.h"

namespace quadrel::game {

namespace {

// Without stream: written lines go, on the connection's strand, to forward and to the peer
// as if read from a socket. It has no deadlines, no keep-alive and never moves.
class LocalConn final : public Conn {
 public:
  LocalConn(std::shared_ptr<clock::Clock> clock, Forward forward, ConnSettings settings)
      : Conn(std::move(clock), std::move(settings)), forward_(std::move(forward)) {
    std::lock_guard lock(mu_);
    strand_ = ClockL();
  }

  static void Pair(const std::shared_ptr<LocalConn>& a, const std::shared_ptr<LocalConn>& b) {
    a->peer_ = b;
    b->peer_ = a;
  }

 private:
  void Send(const EncodedCommand& c) override;
  void EndLink() override;
  void Flush();

  // Set before the connection is shared, then never changed.
  std::shared_ptr<clock::Clock> strand_;  // the connection's strand (null: placeholder)
  Forward forward_;
  std::weak_ptr<LocalConn> peer_;  // the other end of a pair
};

void LocalConn::Send(const EncodedCommand& c) {
  if (!strand_ || (!forward_ && peer_.expired())) return;  // nobody to write to
  if (Queue(c, /*bounded=*/false)) {
    strand_->Post(
        [self = std::static_pointer_cast<LocalConn>(shared_from_this())] { self->Flush(); });
  }
}

void LocalConn::Flush() {
  std::deque<Line> batch;
  {
    std::lock_guard lock(mu_);
    batch = TakeAllOutL();
  }
  const auto peer = peer_.lock();
  std::size_t bytes = 0;
  for (const auto& line : batch) {
    bytes += line->size();
    std::string_view text(*line);
    text.remove_suffix(1);  // the line feed
    if (forward_) {
      auto decoded = DecodeLine(text);
      if (decoded && std::holds_alternative<GameCommandAny>(*decoded)) {
        forward_(std::get<GameCommandAny>(std::move(*decoded)));
      }
    }
    if (peer && !peer->Terminated() && !peer->HandleLine(text)) peer->Close();
  }
  std::lock_guard lock(mu_);
  WrittenL(batch.size(), bytes, /*ok=*/true);
}

void LocalConn::EndLink() {
  if (auto peer = peer_.lock()) peer->Close();  // the other end sees the end of its stream
}

}  // namespace

std::shared_ptr<Conn> NewLocalConn(std::shared_ptr<clock::Clock> clock, Conn::Forward forward,
                                   ConnSettings settings) {
  return std::make_shared<LocalConn>(std::move(clock), std::move(forward), std::move(settings));
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> NewLocalConnPair(
    std::shared_ptr<clock::Clock> clock, ConnSettings settings) {
  auto a = std::make_shared<LocalConn>(clock, nullptr, settings);
  auto b = std::make_shared<LocalConn>(clock, nullptr, settings);
  LocalConn::Pair(a, b);
  return {a, b};
}

std::shared_ptr<Conn> NewPlaceholderConn() {
  return std::make_shared<LocalConn>(nullptr, nullptr, ConnSettings{});
}

}  // namespace quadrel::game
