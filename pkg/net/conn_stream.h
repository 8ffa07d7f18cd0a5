#pragma once
// The stream side of a connection: the socket, reading and splitting its lines, writing
// batches of lines, and moving the socket onto another io_context.
//
// All socket work runs one task at a time on the stream's strand: the io_context's own
// executor where one thread runs that context, an Asio strand on it otherwise. The stream
// calls back into its connection only through two hooks: Lines after each read, End when
// the stream has ended. Its own operations (Write, Move) take completion handlers.
//
// Lifetime: the stream is a member of its connection, which implements the hooks. Every
// task the stream queues holds the hooks' owner, so the connection lives while its socket
// has work under way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "pkg/base/owned_mutex.h"
#include "pkg/clock/clock.h"
#include "pkg/net/conn_lines.h"

namespace quadrel::game {

// The complete lines a read has made available, one at a time.
class LineSource {
 public:
  explicit LineSource(LineSplitter& lines) : lines_(lines) {}
  // The next line (valid until the next call), or false once none is left.
  bool Next(std::string_view& line) {
    status_ = lines_.Next(line);
    return status_ == LineSplitter::Status::kLine;
  }
  // Why Next gave false.
  LineSplitter::Status Status() const { return status_; }

 private:
  LineSplitter& lines_;
  LineSplitter::Status status_ = LineSplitter::Status::kLine;
};

class StreamHooks {
 public:
  enum class Verdict {
    kMore,   // every line taken: read on
    kPause,  // stop reading until Resume; the lines left wait
    kStop,   // the connection has closed
  };
  // Runs on the strand after each read (and after a Resume or a move) with what arrived.
  virtual Verdict Lines(LineSource& lines) = 0;
  // The stream has ended: end of stream, a line over the limit, a failed read or move (a
  // failed write reports to its own completion).
  virtual void End() = 0;

 protected:
  ~StreamHooks() = default;
};

class ConnStream {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;
  using Line = std::shared_ptr<const std::string>;
  // Runs on the old strand, before anything of the stream runs on the new io_context.
  using MoveDone = std::function<void(boost::asio::io_context& to)>;

  ConnStream(Socket socket, std::size_t max_line);
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  // Starts reading. hooks must own this stream.
  void Start(const std::shared_ptr<StreamHooks>& hooks);

  // Runs fn on the stream's strand; a task that finds the stream gone to another strand (a
  // move) follows it there. fn must keep the stream's owner alive.
  template <typename Fn>
  void Post(Fn fn) {
    std::lock_guard lock(mu_);
    PostL(std::move(fn));
  }
  // True when the calling thread runs the stream's work, so a write may start here.
  bool OnStreamThread() const;
  // The io_context the socket is on; null (a socket not made on one): it never moves.
  boost::asio::io_context* Io() const;
  // True when a connection whose strand is on clock runs on the stream's one thread too, once
  // the stream is on io.
  static bool SameThread(boost::asio::io_context* io, const clock::Clock& clock);

  // Reading again after Lines asked for a pause.
  void Resume();

  // Writes every line (on the strand, one write at a time); done(ok) runs on the strand.
  template <typename Done>
  void Write(const std::vector<Line>& lines, Done done);

  // Moves the socket onto `to` once no write is in flight and no read pending: false (and
  // nothing done) while a move is under way, when the socket is on `to` already or cannot
  // move. done runs before the stream goes on there.
  bool Move(boost::asio::io_context& to, MoveDone done);
  bool Moving() const { return moving_.load(); }

  // Shuts the socket down and closes it (on the strand); a move under way gives up.
  void Close();

  std::uint64_t BytesRead() const { return bytes_read_.load(std::memory_order_relaxed); }
  std::uint64_t BytesWritten() const { return bytes_written_.load(std::memory_order_relaxed); }

 private:
  // A view of buffers kept elsewhere, so that a write does not copy the buffer list.
  struct BufferRange {
    using value_type = boost::asio::const_buffer;
    using const_iterator = const boost::asio::const_buffer*;
    const boost::asio::const_buffer* first;
    const boost::asio::const_buffer* last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
  };

  // Room for the read a stream has outstanding (at most one), so that starting one
  // allocates nothing; a larger or second one goes to the heap. Asio frees an operation's
  // memory before it runs the completion, on the thread that completes it, hence the atomic.
  class OpMemory {
   public:
    void* Allocate(std::size_t n);
    void Deallocate(void* p);

   private:
    alignas(std::max_align_t) unsigned char room_[320];  // the read takes 304 in Boost 1.81
    std::atomic<bool> used_{false};
  };
  template <typename T>
  struct OpAllocator;

  template <typename Fn>
  void PostL(Fn fn) {
    QUADREL_ASSERT_HELD(mu_);
    boost::asio::post(strand_, [this, gen = gen_, fn = std::move(fn)]() mutable {
      {
        std::lock_guard lock(mu_);
        if (gen != gen_) return PostL(std::move(fn));
      }
      fn();
    });
  }
  void PlaceL(boost::asio::io_context* io);
  // Hands the lines read to the hooks; reads more, moves or ends as they and the stream say.
  void Pump(const std::shared_ptr<StreamHooks>& hooks);
  void ReadMore(std::shared_ptr<StreamHooks> hooks);
  // The next step of a move: a write is started and a read issued only on the strand, so
  // what this sees there stays true until it acts.
  void TryMove(const std::shared_ptr<StreamHooks>& hooks);
  void Transfer(const std::shared_ptr<StreamHooks>& hooks);

  std::weak_ptr<StreamHooks> hooks_;  // set by Start

  // Where the stream is: changed only at a move, on the strand and under mu_.
  mutable base::OwnedMutex mu_;
  boost::asio::io_context* io_;
  boost::asio::any_io_executor strand_;
  std::uint64_t gen_ = 0;  // counts the strands, so that a task of an old one follows
  // io_ while one thread runs it (and strand_ is its executor), else null.
  std::atomic<boost::asio::io_context*> own_thread_io_{nullptr};
  std::atomic<bool> moving_{false};  // written under mu_
  boost::asio::io_context* move_to_ = nullptr;
  MoveDone move_done_;

  // On the strand only.
  std::optional<Socket> socket_;
  LineSplitter lines_;
  bool failed_ = false;
  bool reading_ = false;                            // an async_read_some is outstanding
  bool cancelled_ = false;                          // a move has cancelled it
  bool writing_ = false;                            // an async_write is outstanding
  std::vector<boost::asio::const_buffer> buffers_;  // of the write in flight
  OpMemory read_op_;

  std::atomic<std::uint64_t> bytes_read_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
};

template <typename Done>
void ConnStream::Write(const std::vector<Line>& lines, Done done) {
  buffers_.clear();
  for (const auto& line : lines) buffers_.push_back(boost::asio::buffer(*line));
  writing_ = true;
  // Through Asio only: it sends at once when the socket has room. A synchronous send made
  // beside its operations was seen to leave a later write of a moving connection waiting
  // for good.
  auto complete = [this, done = std::move(done)](boost::system::error_code ec,
                                                 std::size_t written) mutable {
    writing_ = false;
    bytes_written_.fetch_add(written, std::memory_order_relaxed);
    done(!ec);
    if (moving_.load()) {
      if (auto hooks = hooks_.lock()) TryMove(hooks);
    }
  };
  boost::asio::async_write(*socket_,
                           BufferRange{buffers_.data(), buffers_.data() + buffers_.size()},
                           boost::asio::bind_executor(strand_, std::move(complete)));
}

}  // namespace quadrel::game
