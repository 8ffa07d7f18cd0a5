// A connection over a socket: the stream side (conn_stream.h) carries the lines, the
// deadlines (conn_deadlines.h) watch it, and this file joins them to the shared part.

#include "pkg/net/conn_asio.h"

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "pkg/clock/asio_clock.h"
#include "pkg/net/conn_deadlines.h"
#include "pkg/net/conn_stream.h"

namespace quadrel::game {

namespace asio = boost::asio;
using GenericSocket = asio::generic::stream_protocol::socket;

namespace {

constexpr std::size_t kMaxWriteBatch = 64;

class SocketConn final : public Conn, private StreamHooks {
 public:
  SocketConn(GenericSocket socket, std::shared_ptr<clock::Clock> clock, ConnSettings settings)
      : Conn(std::move(clock), std::move(settings)),
        stream_(std::move(socket), Settings().max_line),
        deadlines_(mu_, Settings()) {}

  // Arms the deadlines and starts reading.
  void Start();
  // MoveBeside with the parts given apart (see conn_asio.h).
  void MoveTo(const std::shared_ptr<clock::Clock>& clock, asio::io_context& io);

  bool HasStream() const override { return true; }
  void MoveBeside(const std::shared_ptr<clock::Clock>& beside) override;
  bool Moving() const override { return stream_.Moving(); }
  bool WriteInFlight() const override;
  std::uint64_t BytesRead() const override { return stream_.BytesRead(); }
  std::uint64_t BytesWritten() const override { return stream_.BytesWritten(); }

 private:
  std::shared_ptr<SocketConn> Self() {
    return std::static_pointer_cast<SocketConn>(shared_from_this());
  }

  void Send(const EncodedCommand& c) override;
  void EndLink() override;
  void LineReadL() override { deadlines_.LineReadL(); }
  void ReadResumedL() override;

  // The stream's hooks.
  Verdict Lines(LineSource& lines) override;
  void End() override { Close(); }

  // Runs on the stream's strand.
  void StartWrite();
  void WriteDone(std::size_t commands, std::size_t bytes, bool ok);
  // The stream has taken the socket to `to`: the rest of the connection's work goes along.
  void Moved(const std::shared_ptr<clock::Clock>& beside, asio::io_context& to);

  ConnStream stream_;
  ConnDeadlines deadlines_;      // under mu_
  bool write_inflight_ = false;  // under mu_
  // The lines of the write in flight; on the stream's strand (taken out under mu_).
  std::vector<Line> inflight_;
};

void SocketConn::Start() {
  {
    std::lock_guard lock(mu_);
    deadlines_.StartL(weak_from_this(), ClockL());
    SetInlineDeliveryL(ConnStream::SameThread(stream_.Io(), *ClockL()));
  }
  stream_.Start(std::shared_ptr<StreamHooks>(shared_from_this(), this));
}

bool SocketConn::WriteInFlight() const {
  std::lock_guard lock(mu_);
  return write_inflight_;
}

// ---- Reading --------------------------------------------------------------------------

StreamHooks::Verdict SocketConn::Lines(LineSource& lines) {
  BeginReadTask();
  Verdict verdict = Verdict::kMore;
  for (;;) {
    if (Terminated()) {
      verdict = Verdict::kStop;
      break;
    }
    bool paused;
    {
      std::lock_guard lock(mu_);
      paused = PauseWhenFullL();
      if (paused) deadlines_.ReadPausedL();
    }
    if (paused) {
      verdict = Verdict::kPause;
      break;
    }
    std::string_view line;
    if (!lines.Next(line)) break;
    if (!HandleLine(line)) {
      Close();
      verdict = Verdict::kStop;
      break;
    }
  }
  EndReadTask();
  return verdict;
}

void SocketConn::ReadResumedL() {
  deadlines_.ReadResumedL();
  stream_.Resume();
}

// ---- Writing --------------------------------------------------------------------------

void SocketConn::Send(const EncodedCommand& c) {
  if (!Queue(c, /*bounded=*/true)) return;
  if (!stream_.Moving() && stream_.OnStreamThread()) {
    StartWrite();  // already where the socket is used: no task for it
  } else {
    stream_.Post([self = Self()] { self->StartWrite(); });
  }
}

void SocketConn::StartWrite() {
  std::size_t bytes;
  {
    std::lock_guard lock(mu_);
    if (write_inflight_) return;  // a second start (one that followed a move) waits for it
    if (!MoreToWriteL()) return;
    if (stream_.Moving()) return;  // writing stays on: the move starts it again where it lands
    // One write in flight at a time: its lines and buffers are kept, reused.
    inflight_.clear();
    bytes = TakeOutL(inflight_, kMaxWriteBatch);
    write_inflight_ = true;
    deadlines_.WriteStartedL();
  }
  stream_.Write(inflight_, [self = Self(), n = inflight_.size(), bytes](bool ok) {
    self->WriteDone(n, bytes, ok);
  });
}

void SocketConn::WriteDone(std::size_t commands, std::size_t bytes, bool ok) {
  bool more = false;
  {
    std::lock_guard lock(mu_);
    write_inflight_ = false;
    deadlines_.WriteEndedL();
    inflight_.clear();  // the lines' bytes may be shared; let them go now
    WrittenL(commands, bytes, ok);
    if (ok) {
      more = MoreToWriteL();
    } else {
      StopWritingL();
    }
  }
  if (!ok) return Close();
  if (more) StartWrite();  // (waits while the stream moves: the move then comes first)
}

// ---- Closing --------------------------------------------------------------------------

void SocketConn::EndLink() {
  ConnDeadlines::Dropped timers;
  {
    std::lock_guard lock(mu_);
    timers = deadlines_.StopL();
  }
  timers.Cancel();
  stream_.Close();
}

// ---- Moving ---------------------------------------------------------------------------

void SocketConn::MoveBeside(const std::shared_ptr<clock::Clock>& beside) {
  if (!beside) return;
  if (asio::io_context* io = clock::AsioContextOf(*beside)) MoveTo(beside, *io);
}

void SocketConn::MoveTo(const std::shared_ptr<clock::Clock>& clock, asio::io_context& io) {
  if (!clock) return;
  std::lock_guard lock(mu_);
  if (Terminated()) return;
  // The stream runs done from a task that holds this connection.
  stream_.Move(io, [this, clock](asio::io_context& to) { Moved(clock, to); });
}

// After the socket: the strand, the deadlines and the keep-alive (at the times they had),
// and the writer where it stopped. Tasks still queued on the old strand (a handler,
// write-done callbacks) run there; it lives until the last of them has run.
void SocketConn::Moved(const std::shared_ptr<clock::Clock>& beside, asio::io_context& to) {
  std::shared_ptr<clock::Clock> old;
  ConnDeadlines::Dropped timers;
  {
    std::lock_guard lock(mu_);
    old = ReplaceClockL(beside->MakeStrand());
    SetInlineDeliveryL(ConnStream::SameThread(&to, *ClockL()));
    timers = deadlines_.MoveL(ClockL(), /*rearm=*/!Terminated());
    // Posted through the old strand, which hands it on once the stream has gone.
    if (!Terminated() && WritingL()) stream_.Post([self = Self()] { self->StartWrite(); });
  }
  timers.Cancel();
  old->Post([old] {});
}

}  // namespace

// ---- Factories ------------------------------------------------------------------------

std::shared_ptr<Conn> NewServerConn(GenericSocket socket, std::shared_ptr<clock::Clock> clock,
                                    ConnSettings settings) {
  auto c = std::make_shared<SocketConn>(std::move(socket), std::move(clock), std::move(settings));
  c->Start();
  return c;
}

std::shared_ptr<Conn> NewServerConn(asio::ip::tcp::socket socket,
                                    std::shared_ptr<clock::Clock> clock, ConnSettings settings) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);  // small lines, sent at once
  return NewServerConn(GenericSocket(std::move(socket)), std::move(clock), std::move(settings));
}

std::shared_ptr<Conn> NewServerConn(asio::local::stream_protocol::socket socket,
                                    std::shared_ptr<clock::Clock> clock, ConnSettings settings) {
  return NewServerConn(GenericSocket(std::move(socket)), std::move(clock), std::move(settings));
}

void MoveConn(Conn& conn, const std::shared_ptr<clock::Clock>& clock, asio::io_context& io) {
  if (auto* s = dynamic_cast<SocketConn*>(&conn)) s->MoveTo(clock, io);
}

}  // namespace quadrel::game
