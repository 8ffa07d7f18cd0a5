#pragma once
// A framed command connection over a TCP or Unix-domain stream, or without a stream.
//
// Wire: one envelope per line (command.h), line feed terminated; a carriage return before
// the line feed is dropped; an empty line is skipped; a last line without line feed at the
// end of the stream still counts; a line of more than max_line bytes closes the connection.
//
// Threads. Nothing here blocks the caller except Wait() and Connect(). Socket work runs as
// asynchronous operations on the io_context (one Asio strand per connection, or the
// context's own executor where one thread runs it: no thread per connection); deadlines,
// keep-alive and delivery run through the injected clock, so tests drive them in virtual
// time with a ManualClock. Deadlines and keep-alive are the clock's coarse timers: in
// production they may fire up to a tick (0.1 s) late, which lets an io_context serve the
// timers of all its connections with one wake-up per tick. Every member function is thread-safe.
// MoveBeside moves a connection's socket and strand onto another io_context (the one its
// game runs on), so that the two do not wake each other's threads.
//
// Outgoing. Write() appends the command's shared bytes to the connection's outgoing queue
// and returns at once; commands go out in the order written. A connection whose unsent
// output passes max_unsent_commands or max_unsent_bytes is closed as a slow consumer, so a
// peer that stops reading costs only its own link. Encode once and Write the same
// EncodedCommand to many connections to share its bytes. Called on the thread that runs
// the socket (one single-threaded io_context), Write starts the write there, without a
// task in between.
//
// Incoming ("In"). Commands the peer sent are queued in order (at most in_capacity; the
// socket is not read while the queue is full) and handed out one at a time:
//   conn->Receive(handler)  -- handler(cmd) runs later on the connection's strand with the
//                              next command, or handler(std::nullopt) once In has ended.
// Where the socket and the strand share one single-threaded io_context, the handler runs
// in the task that read the line, after the read's lines are queued.
// Call Receive again (typically from inside the handler) for the next one. At most one
// Receive may be pending; a new call replaces a pending handler. The pending handler (and
// what it captures) is kept until it runs, at the latest with std::nullopt after Close, so
// a handler that captures its own connection or player is released only then.
// A consumer hands the stream over by simply not calling Receive again and letting the next
// consumer call it: nothing is lost or reordered. Every delivered command carries this
// connection's Player() as its source, whatever the peer wrote. Pings are answered inside
// the connection and never delivered.
//
// Closing. Close() marks the connection terminated, closes the stream and drops queued
// writes. In ends (after the commands already queued in it) once the outstanding-write
// count has reached zero; Wait() returns at that point too (or earlier, once all writes so
// far are done).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/owned_mutex.h"
#include "pkg/clock/clock.h"
#include "pkg/net/conn_log.h"
#include "pkg/wire/command.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::game {

struct ConnSettings {
  clock::Duration read_timeout = std::chrono::seconds(30);  // renewed by every line
  clock::Duration write_timeout = std::chrono::seconds(30);
  clock::Duration keep_alive = std::chrono::seconds(7);  // first ping one period after start
  clock::Duration dial_timeout = std::chrono::seconds(30);
  clock::Duration dial_pause = std::chrono::milliseconds(250);
  int dial_attempts = 27;
  std::size_t max_line = 65535;  // bytes before the line feed
  std::size_t in_capacity = 10;
  // In is also bounded by the bytes of the lines queued in it (reading pauses past it).
  std::size_t max_in_bytes = std::size_t{256} << 10;
  // How much of each incoming line is decoded.
  DecodeLimits decode;
  // Far above any legitimate burst of small notices: the bytes are the real bound.
  std::size_t max_unsent_commands = 8192;
  std::size_t max_unsent_bytes = std::size_t{1} << 20;
  // Where the connection's own log lines go ("unknown serverconn command ..."), a peer's
  // text in them cut but not escaped (EscapeLogLine is for where lines leave the program);
  // null writes them, escaped, to standard error with the local date and time in front.
  // Must not block.
  // At most log_burst lines per log_window reach it; the rest are counted, and the count
  // is logged with the first line of a later window.
  std::function<void(std::string_view)> log;
  std::size_t log_burst = 5;
  clock::Duration log_window = std::chrono::seconds(60);
};

// The part every connection shares: In and its delivery, the outgoing queue and the
// outstanding-write count, closing, the rate-limited log. What carries the lines is the
// kind's: a socket stream (conn_asio.h, over the stream side of conn_stream.h with the
// deadlines of conn_deadlines.h) or the connections made in this process (conn_local.cpp).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Handler = std::function<void(std::optional<GameCommandAny>)>;
  // Receives, for a connection without stream, every written command as a peer would read
  // it (decoded from the written bytes, source not stamped). Runs on the connection's
  // strand, in write order.
  using Forward = std::function<void(GameCommandAny)>;

  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Queues the command unless terminated; see the header comment.
  void Write(const EncodedCommand& c);
  template <typename T>
  void Write(const T& record) {
    if (!Terminated()) Write(EncodeCommand(GameCommandAny(record)));
  }
  // Idempotent.
  void Close();
  // Runs fn once the connection is closed: on the thread that closes it, after the stream,
  // without the connection's lock; at once, here, when it is closed already (or at the
  // latest when the connection is destroyed). For counting what is open (a listener's
  // connections per address).
  void OnClose(clock::Task fn);

  // The outstanding-write count: commands accepted by Write and not yet written or dropped.
  void Add(int n);
  void Done();
  // Blocks until the count is zero. Never call it on a thread that runs the io_context or
  // the clock's callbacks.
  void Wait();
  // Runs fn on the connection's strand once the count is zero (at once if it is).
  void WhenWritesDone(clock::Task fn);

  void Receive(Handler handler);
  // The next queued command without waiting, if there is one.
  std::optional<GameCommandAny> TryReceive();
  // True once In has ended and nothing is left in it.
  bool InEnded() const;
  // Commands waiting in In.
  std::size_t InQueued() const;
  // True while the socket is not read because In is full (by count or bytes).
  bool ReadPaused() const;

  std::int32_t Player() const { return player_.load(); }
  void SetPlayer(std::int32_t id) { player_.store(id); }
  bool Terminated() const { return terminated_.load(); }
  // Creation time, then the time of the latest line read or written.
  clock::WallTime LastTransfer() const;
  virtual bool HasStream() const { return false; }

  // Moves the connection's work beside `beside` (a game's strand, say): its socket onto
  // the io_context that runs beside (clock::AsioContextOf) and its deadlines, keep-alive
  // and delivery onto a strand there. Nothing when beside is no Asio clock (a ManualClock),
  // when the connection has no stream or is there already, after Close, or while a move is
  // under way. Returns at once; the move waits for the write in flight to finish and for
  // the pending read to stop, then takes the socket over. Nothing read or written is lost,
  // reordered or duplicated; the deadlines and the keep-alive schedule go along.
  virtual void MoveBeside(const std::shared_ptr<clock::Clock>& beside);
  // True from a move's request until it has ended (done, or given up at Close).
  virtual bool Moving() const { return false; }

  // Bytes queued for writing and not yet written (for the debug pages and tests).
  std::size_t UnsentBytes() const;
  // True while a write is handed to the socket and has not completed (for tests).
  virtual bool WriteInFlight() const { return false; }
  // Bytes read from and written to the stream so far (for load tools).
  virtual std::uint64_t BytesRead() const { return 0; }
  virtual std::uint64_t BytesWritten() const { return 0; }

 protected:
  using Line = std::shared_ptr<const std::string>;

  // clock: the connection's tasks run on a strand of it; null only for a placeholder,
  // which runs none.
  Conn(std::shared_ptr<clock::Clock> clock, ConnSettings settings);

  const ConnSettings& Settings() const { return settings_; }
  // The connection's strand (null: placeholder).
  const std::shared_ptr<clock::Clock>& ClockL() const {
    QUADREL_ASSERT_HELD(mu_);
    return clock_;
  }
  // At a move: the strand the connection's tasks run on from now; gives the old one.
  std::shared_ptr<clock::Clock> ReplaceClockL(std::shared_ptr<clock::Clock> strand);

  // Outgoing. Queue appends c unless terminated (a line over max_line is logged and
  // dropped; with bounded, passing the unsent bounds closes the connection as a slow
  // consumer). True when nothing was being written: the caller starts the writer, which
  // then runs until MoreToWriteL or StopWritingL says it stops.
  bool Queue(const EncodedCommand& c, bool bounded);
  bool WritingL() const {
    QUADREL_ASSERT_HELD(mu_);
    return writing_;
  }
  // True while lines are queued and the connection is open; otherwise writing stops.
  bool MoreToWriteL();
  void StopWritingL() {
    QUADREL_ASSERT_HELD(mu_);
    writing_ = false;
  }
  // Moves up to max queued lines into `into`; gives their bytes.
  std::size_t TakeOutL(std::vector<Line>& into, std::size_t max);
  // Every queued line, and writing stops.
  std::deque<Line> TakeAllOutL();
  // Books lines taken out as written (ok) or failed: they no longer count as unsent or
  // outstanding.
  void WrittenL(std::size_t commands, std::size_t bytes, bool ok);

  // Incoming. One line from the peer (line feed and carriage return removed): a command is
  // queued in In, a ping answered, an unknown command logged, an empty line skipped. False: the
  // line does not decode and the connection is to close.
  bool HandleLine(std::string_view line);
  // True (and reading counts as paused until the consumer takes from In) when In is full.
  bool PauseWhenFullL();
  // Where the reader's task runs on the connection's strand too, the handler runs in that
  // task once its lines are handed over, instead of in a task of its own: the reader
  // brackets its lines with BeginReadTask and EndReadTask.
  void SetInlineDeliveryL(bool on) {
    QUADREL_ASSERT_HELD(mu_);
    deliver_inline_ = on;
  }
  void BeginReadTask();
  void EndReadTask();

  // Rate-limited; called without mu_ held.
  void Log(std::string_view line);

  // Guards the state here and the kinds' own; held only for short work that never waits.
  mutable base::OwnedMutex mu_;

 private:
  // The kind's part of Write, for a command with a line: queue it (Queue) and start its
  // writer when asked to.
  virtual void Send(const EncodedCommand& c) = 0;
  // The kind's part of Close, once terminated: its stream or its peer.
  virtual void EndLink() = 0;
  // A line has been read (under mu_, before its command is delivered, so that a consumer
  // never sees the renewal lag).
  virtual void LineReadL() {}
  // The consumer took from a full In: reading goes on.
  virtual void ReadResumedL() {}

  void DeliverL(GameCommandAny cmd, std::size_t bytes);
  void RunHandler();
  void PostHandlerL();
  void FinishIfDoneL();
  void ResumeReadingL();

  // A strand of the injected clock; null: placeholder. It changes only at a move, under
  // mu_; clock_gen_ counts the changes, so that a task of the old strand follows.
  std::shared_ptr<clock::Clock> clock_;
  std::uint64_t clock_gen_ = 0;
  ConnSettings settings_;
  ConnLog log_;

  std::atomic<std::int32_t> player_{0};
  std::atomic<bool> terminated_{false};  // written under mu_

  std::condition_variable_any writes_done_;
  int waiting_ = 0;  // threads in Wait
  clock::WallTime last_transfer_;
  // Outgoing.
  std::deque<Line> out_;
  std::size_t unsent_commands_ = 0;  // queued plus in flight
  std::size_t unsent_bytes_ = 0;
  bool writing_ = false;  // the kind's writer runs (or is about to)
  std::int64_t outstanding_ = 0;
  std::vector<clock::Task> when_done_;
  std::vector<clock::Task> on_close_;
  // Incoming.
  struct Queued {
    GameCommandAny cmd;
    std::size_t bytes;  // of its line
  };
  std::deque<Queued> in_;
  std::size_t in_bytes_ = 0;
  Handler handler_;
  bool handler_posted_ = false;  // a RunHandler is posted or running
  bool deliver_inline_ = false;
  bool in_pump_ = false;  // the reader is handing over lines and runs the handler after
  bool run_after_pump_ = false;
  bool in_closed_ = false;  // nothing more will be queued
  bool read_paused_ = false;
};

// A connection without stream. Written commands go to forward (none: dropped). Its In is
// fed only through a peer (NewLocalConnPair); it has no deadlines and no keep-alive.
std::shared_ptr<Conn> NewLocalConn(std::shared_ptr<clock::Clock> clock, Conn::Forward forward,
                                   ConnSettings settings = {});
// Two stream-less connections wired back to back, as if over a socket: what one writes the
// other reads (stamped with its Player, pings answered), and closing one ends the other's
// In as an end of stream would.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> NewLocalConnPair(
    std::shared_ptr<clock::Clock> clock, ConnSettings settings = {});
// A connection that only carries a Player identifier: writes are dropped, In never ends.
std::shared_ptr<Conn> NewPlaceholderConn();

// Dialling (conn_dial.cpp).
using ConnectResult = std::expected<std::shared_ptr<Conn>, Error>;
// Dials address (NetworkAndAddress) with dial_timeout per attempt; after a failure waits
// dial_pause and tries again, dial_attempts attempts in all, then fails with
// "failed to connect to <address>: <last dial error>". done runs on the clock.
void AsyncConnect(boost::asio::io_context& io, std::shared_ptr<clock::Clock> clock,
                  std::string_view address, std::function<void(ConnectResult)> done,
                  ConnSettings settings = {});
// The same, blocking the calling thread (which must not be one that runs io or clock).
ConnectResult Connect(boost::asio::io_context& io, std::shared_ptr<clock::Clock> clock,
                      std::string_view address, ConnSettings settings = {});

}  // namespace quadrel::game
