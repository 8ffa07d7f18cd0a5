#pragma once
// A relayed player: two streams spliced byte for byte, the player's own connection and the
// one this instance opened to the instance that holds the game. Nothing is parsed or
// changed; `first` (the lines already read from the player, ending with its JoinGame) goes
// to the game's instance before anything else.
//
// Limits. Each direction holds at most one buffer of `buffer` bytes: while the far side
// does not take what was read, the near side is not read either, so a slow reader backs up
// into the kernel and then into its peer, and costs this instance no more memory.
//
// Cost. A read is written straight on from the handler that got it; only bytes the far
// side does not take at once go through an asynchronous send. So a chunk costs one receive,
// one send and one handler, and the socket is not registered for events again. A write
// that has not finished after `write_timeout`, or a side that has sent nothing for
// `idle_timeout` (both sides ping every 7 s), closes the relay.
//
// Ending. An end of stream from one side is passed on as an end of stream (shutdown) to
// the other, which then closes in its own time; an error on either side, a time-out, Close,
// or `linger` after the first end of stream closes both sides at once. `ended` runs once,
// when both are closed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "pkg/clock/clock.h"

namespace quadrel::fleet {

struct RelaySettings {
  std::size_t buffer = std::size_t{64} << 10;
  clock::Duration idle_timeout = std::chrono::seconds(30);
  clock::Duration write_timeout = std::chrono::seconds(30);
  clock::Duration linger = std::chrono::seconds(5);
  // How often the time-outs are looked at.
  clock::Duration check = std::chrono::seconds(1);
};

// How many relays run, against a ceiling; a relay counts from Admit until it has ended.
class RelayBook {
 public:
  explicit RelayBook(std::int64_t most) : most_(most) {}
  // False (and nothing counted) when `most` relays run already; `most` <= 0 is no ceiling.
  bool Admit() {
    auto n = active_.load();
    do {
      if (most_ > 0 && n >= most_) return false;
    } while (!active_.compare_exchange_weak(n, n + 1));
    return true;
  }
  void Release() { active_.fetch_sub(1); }
  std::int64_t Active() const { return active_.load(); }

 private:
  const std::int64_t most_;
  std::atomic<std::int64_t> active_{0};
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // Both sockets must be on the same io_context. `clock` runs the time-out checks.
  static std::shared_ptr<Relay> Start(Socket player, Socket game, std::string first,
                                      std::shared_ptr<clock::Clock> clock, RelaySettings settings,
                                      std::function<void()> ended);
  ~Relay();
  // Closes both sides. Idempotent; callable from any thread.
  void Close();

  // Bytes passed on so far, towards the game and towards the player.
  std::uint64_t ToGame() const { return moved_[0].load(std::memory_order_relaxed); }
  std::uint64_t ToPlayer() const { return moved_[1].load(std::memory_order_relaxed); }
  bool Closed() const { return closed_.load(); }

  Relay(Socket player, Socket game, std::shared_ptr<clock::Clock> clock, RelaySettings settings,
        std::function<void()> ended);

 private:
  void Begin(std::string first);
  void Read(int from);
  // Passes on the n bytes just read from side `from`, at once where the other side takes
  // them, else through Asio's send; reads `from` again once they are out.
  void Forward(int from, std::size_t n);
  void SendRest(int from);
  void EndOfStream(int from);
  void Check();
  void CloseOnStrand();

  // The relay's work runs one task at a time: on the io_context's own executor where one
  // thread runs it, on a strand of it otherwise.
  boost::asio::any_io_executor strand_;
  Socket sockets_[2];  // 0 the player, 1 the game; used on the strand only
  std::shared_ptr<clock::Clock> clock_;
  const RelaySettings settings_;
  std::function<void()> ended_;
  std::atomic<std::uint64_t> moved_[2]{};  // [0]: player to game, [1]: game to player
  std::atomic<bool> closed_{false};

  // On the strand only.
  std::unique_ptr<char[]> buf_[2];  // [d]: what was read from side d, on its way over
  std::size_t filled_[2]{};         // bytes of buf_[d] read and not yet passed on...
  std::size_t sent_[2]{};           // ...of which this many have gone out
  std::string first_;               // the player's lines read before the relay began
  bool read_done_[2]{};             // side d has ended its stream
  clock::TimePoint last_read_[2]{};
  clock::TimePoint write_started_[2]{};  // of the write to side d in flight
  bool writing_[2]{};
  clock::TimePoint first_end_{};
  bool any_end_ = false;

  std::mutex mu_;
  clock::TimerId checker_ = clock::kNoTimer;
};

}  // namespace quadrel::fleet
