#include "pkg/net/conn.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "pkg/base/host_port.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/wire/address.h"
#include "pkg/net/conn_asio.h"
#include "pkg/net/conn_lines.h"
#include "pkg/log/log.h"

namespace quadrel::game {

namespace asio = boost::asio;
using GenericSocket = asio::generic::stream_protocol::socket;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxWriteBatch = 64;
// Bytes kept per stream for its read operation (296 in Boost 1.81).
constexpr std::size_t kOpRoom = 320;

void DefaultLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = fmt::format("{} {}\n", stamp, line);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

static asio::io_context* StreamContextOf(const asio::any_io_executor& ex) {
  const auto* io_ex = ex.target<asio::io_context::executor_type>();
  return io_ex ? &io_ex->context() : nullptr;
}

// The socket's work runs one at a time: on its io_context's own executor where one thread
// runs that context, on a strand of it otherwise.
static asio::any_io_executor StreamExecutorOf(GenericSocket& socket) {
  asio::io_context* io = StreamContextOf(socket.get_executor());
  if (io && clock::IsOneThread(*io)) return socket.get_executor();
  return asio::make_strand(socket.get_executor());
}

namespace {

// Room for the read a stream has outstanding (at most one), so that starting one allocates
// nothing; a larger or second one goes to the heap. Asio frees an operation's memory before
// it runs the completion, on the thread that completes it, hence the atomic.
class ConnOpMemory {
 public:
  void* Allocate(std::size_t n) {
    if (n <= sizeof(room_) && !used_.exchange(true, std::memory_order_acquire)) return room_;
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    if (p == room_) {
      used_.store(false, std::memory_order_release);
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char room_[kOpRoom];
  std::atomic<bool> used_{false};
};

template <typename T>
struct ConnOpAllocator {
  using value_type = T;
  explicit ConnOpAllocator(ConnOpMemory& m) : mem(&m) {}
  template <typename U>
  ConnOpAllocator(const ConnOpAllocator<U>& o) : mem(o.mem) {}
  T* allocate(std::size_t n) { return static_cast<T*>(mem->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { mem->Deallocate(p); }
  friend bool operator==(const ConnOpAllocator& a, const ConnOpAllocator& b) {
    return a.mem == b.mem;
  }
  ConnOpMemory* mem;
};

}  // namespace

struct Conn::Stream {
  Stream(GenericSocket s, std::size_t max_line)
      : io(StreamContextOf(s.get_executor())),
        socket(std::move(s)),
        strand(StreamExecutorOf(*socket)),
        one_thread(io && clock::IsOneThread(*io)),
        lines(max_line) {}

  // Where the socket is; null (a socket not made on an io_context): it never moves. The
  // two change only at a move, on the strand and under the connection's mu_.
  asio::io_context* io;
  std::optional<GenericSocket> socket;  // used on the strand only
  asio::any_io_executor strand;
  bool one_thread;  // one thread runs io, and strand is io's own executor
  LineSplitter lines;
  bool failed = false;
  bool reading = false;    // an async_read_some is outstanding
  bool cancelled = false;  // a move has cancelled it
  // The write in flight (at most one): its lines and their buffers.
  std::vector<std::shared_ptr<const std::string>> inflight;
  std::vector<asio::const_buffer> buffers;
  ConnOpMemory read_op;
};

// A view of buffers kept elsewhere, so that a write does not copy the buffer list.
struct BufferRange {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  const asio::const_buffer* first;
  const asio::const_buffer* last;
  const_iterator begin() const { return first; }
  const_iterator end() const { return last; }
};

struct ConnAccess {
  static std::shared_ptr<Conn> Make(std::shared_ptr<clock::Clock> clock, ConnSettings s) {
    return std::shared_ptr<Conn>(new Conn(std::move(clock), std::move(s)));
  }

  static std::shared_ptr<Conn> WithStream(GenericSocket socket, std::shared_ptr<clock::Clock> clock,
                                          ConnSettings settings) {
    auto c = Make(std::move(clock), std::move(settings));
    const std::size_t max_line = c->settings_.max_line;
    c->stream_ = std::make_unique<Conn::Stream>(std::move(socket), max_line);
    c->StartTimers();
    std::lock_guard lock(c->mu_);
    c->UpdateInlineL();
    OnStreamL(c, [c] { Pump(c); });
    return c;
  }

  // Runs fn on the stream's strand. A task that finds the stream gone to another strand
  // (a move) follows it there. Expects c->mu_ held.
  template <typename Fn>
  static void OnStreamL(const std::shared_ptr<Conn>& c, Fn fn) {
    asio::post(c->stream_->strand, [c, gen = c->stream_gen_, fn = std::move(fn)]() mutable {
      {
        std::lock_guard lock(c->mu_);
        if (gen != c->stream_gen_) return OnStreamL(c, std::move(fn));
      }
      fn();
    });
  }

  static void Pair(const std::shared_ptr<Conn>& a, const std::shared_ptr<Conn>& b) {
    a->peer_ = b;
    b->peer_ = a;
  }

  static void SetForward(Conn& c, Conn::Forward f) { c.forward_ = std::move(f); }

  // Hands on every complete line; reads more when none is left. Runs on the stream's strand.
  // Where that is the clock's thread too, the handler then runs here for what was read.
  static void Pump(const std::shared_ptr<Conn>& c) {
    if (c->stream_->reading) return;  // its completion pumps
    std::uint64_t gen;
    {
      std::lock_guard lock(c->mu_);
      c->in_pump_ = c->deliver_inline_;
      gen = c->clock_gen_;
    }
    PumpLines(c);
    bool run;
    {
      std::lock_guard lock(c->mu_);
      c->in_pump_ = false;
      run = std::exchange(c->run_after_pump_, false);
      // Moved meanwhile: this thread no longer runs the connection's clock.
      if (run && gen != c->clock_gen_) {
        c->clock_->Post([c] { c->RunHandler(); });
        run = false;
      }
    }
    if (run) c->RunHandler();
  }

  static void PumpLines(const std::shared_ptr<Conn>& c) {
    Conn::Stream& s = *c->stream_;
    for (;;) {
      if (c->Terminated()) return;
      bool moving;
      bool paused = false;
      {
        std::lock_guard lock(c->mu_);
        moving = c->moving_;
        if (c->in_.size() >= c->settings_.in_capacity ||
            c->in_bytes_ >= c->settings_.max_in_bytes) {
          c->read_paused_ = true;  // the consumer's next receive resumes
          paused = true;
        }
      }
      if (paused) {
        // Nothing is read while paused, so a move can go ahead at once.
        if (moving) TryMove(c);
        return;
      }
      std::string_view line;
      switch (s.lines.Next(line)) {
        case LineSplitter::Status::kLine:
          if (!c->HandleLine(line)) return c->Close();
          continue;
        case LineSplitter::Status::kNeedMore:
          if (s.failed) return c->Close();
          if (moving) return TryMove(c);
          return ReadMore(c);
        case LineSplitter::Status::kTooLong:
        case LineSplitter::Status::kEnd:
          return c->Close();
      }
    }
  }

  static void ReadMore(const std::shared_ptr<Conn>& c) {
    Conn::Stream& s = *c->stream_;
    std::span<char> room = s.lines.Prepare(kReadChunk);
    s.reading = true;
    s.socket->async_read_some(
        asio::buffer(room.data(), room.size()),
        asio::bind_allocator(
            ConnOpAllocator<void>(s.read_op),
            asio::bind_executor(s.strand, [c](boost::system::error_code ec, std::size_t n) {
              Conn::Stream& s = *c->stream_;
              s.reading = false;
              s.lines.Commit(n);
              c->bytes_read_.fetch_add(n, std::memory_order_relaxed);
              if (ec == asio::error::eof) {
                s.lines.Finish();
              } else if (ec == asio::error::operation_aborted && s.cancelled) {
                // Stopped for a move: what was read is kept, reading goes on after it.
              } else if (ec) {
                s.failed = true;
              }
              Pump(c);
            })));
  }

  // ---- Moving ----

  static void Move(Conn& c, const std::shared_ptr<clock::Clock>& clock, asio::io_context& io) {
    if (!c.stream_ || !clock) return;
    std::lock_guard lock(c.mu_);
    if (c.terminated_ || c.moving_ || !c.stream_->io || c.stream_->io == &io) return;
    c.moving_ = true;
    c.move_clock_ = clock;
    c.move_io_ = &io;
    auto self = c.shared_from_this();
    OnStreamL(self, [self] { TryMove(self); });
  }

  // Takes the next step of a move. Runs on the stream's strand: a write is started and a
  // read issued only there, so what it sees stays true until it acts.
  static void TryMove(const std::shared_ptr<Conn>& c) {
    Conn::Stream& s = *c->stream_;
    {
      std::lock_guard lock(c->mu_);
      if (!c->moving_) return;
      if (c->terminated_) {
        c->moving_ = false;
        c->move_clock_.reset();
        return;
      }
      if (c->write_inflight_) return;  // its completion comes back here
    }
    if (s.reading) {
      // The completion (aborted, or with what was read meanwhile) pumps and comes back.
      if (!s.cancelled) {
        s.cancelled = true;
        boost::system::error_code ec;
        s.socket->cancel(ec);
      }
      return;
    }
    Transfer(c);
  }

  // After a move: the deadlines and the keep-alive on the new strand, at the times they had,
  // and reading and writing resumed where they stopped.
  static void RearmL(const std::shared_ptr<Conn>& c) {
    const clock::TimePoint now = c->clock_->Now();
    clock::Duration wait = c->settings_.read_timeout;
    if (!c->read_paused_) {
      wait = std::max(c->read_renewed_ + c->settings_.read_timeout - now, clock::Duration::zero());
    }
    c->ArmReadDeadlineL(wait);
    const clock::Duration period = std::max(c->settings_.keep_alive, clock::Duration(1));
    const clock::TimePoint next =
        c->keep_alive_start_ + ((now - c->keep_alive_start_) / period + 1) * period;
    c->ArmKeepAliveL(next - now);
    if (!c->read_paused_) OnStreamL(c, [c] { Pump(c); });
    if (c->writing_) OnStreamL(c, [c] { c->StartWrite(); });
  }

  // Nothing is outstanding on the socket: it goes to the new io_context, the timers to the
  // new strand, and what was under way resumes there.
  static void Transfer(const std::shared_ptr<Conn>& c) {
    Conn::Stream& s = *c->stream_;
    asio::io_context* to;
    {
      std::lock_guard lock(c->mu_);
      to = c->move_io_;
    }
    boost::system::error_code ec;
    const auto protocol = s.socket->local_endpoint(ec).protocol();
    int fd = -1;
    if (!ec) fd = s.socket->release(ec);
    if (!ec) {
      s.socket.emplace(*to);
      s.socket->assign(protocol, fd, ec);
      if (ec) ::close(fd);
    }
    s.cancelled = false;
    std::shared_ptr<clock::Clock> old_clock;
    clock::TimerId old_timers[3];
    {
      std::lock_guard lock(c->mu_);
      c->moving_ = false;
      if (!ec) {
        s.io = to;
        s.strand = StreamExecutorOf(*s.socket);
        s.one_thread = clock::IsOneThread(*to);
        ++c->stream_gen_;
        old_clock = std::exchange(c->clock_, c->move_clock_->MakeStrand());
        ++c->clock_gen_;
        old_timers[0] = std::exchange(c->read_timer_, clock::kNoTimer);
        old_timers[1] = std::exchange(c->keep_alive_timer_, clock::kNoTimer);
        old_timers[2] = std::exchange(c->write_timer_, clock::kNoTimer);
        c->UpdateInlineL();
        if (!c->terminated_) RearmL(c);
      }
      c->move_clock_.reset();
      c->move_io_ = nullptr;
    }
    if (ec) return c->Close();
    for (clock::TimerId t : old_timers) {
      if (t != clock::kNoTimer) old_clock->Cancel(t);
    }
    // Tasks still queued on the old strand (a handler, write-done callbacks) run there; the
    // strand lives until the last of them has run.
    old_clock->Post([old_clock] {});
  }
};

Conn::Conn(std::shared_ptr<clock::Clock> clock, ConnSettings settings)
    : clock_(clock ? clock->MakeStrand() : nullptr), settings_(std::move(settings)) {
  if (clock_) {
    last_transfer_ = clock_->WallNow();
    read_renewed_ = clock_->Now();
  }
}

Conn::~Conn() = default;

void Conn::Log(std::string_view line) {
  std::uint64_t suppressed = 0;
  if (std::lock_guard lock(mu_); clock_) {
    const clock::TimePoint now = clock_->Now();
    if (log_lines_in_window_ == 0 || now - log_window_start_ >= settings_.log_window) {
      log_window_start_ = now;
      log_lines_in_window_ = 0;
    }
    if (log_lines_in_window_ >= settings_.log_burst) {
      ++log_suppressed_;
      return;
    }
    ++log_lines_in_window_;
    suppressed = std::exchange(log_suppressed_, 0);
  }
  const auto put = [this](std::string_view text) {
    if (settings_.log) {
      settings_.log(text);
    } else {
      DefaultLog(text);
    }
  };
  if (suppressed > 0) {
    put(fmt::format("{} log lines of the connection of player {} suppressed", suppressed,
                    Player()));
  }
  put(line);
}

clock::WallTime Conn::LastTransfer() const {
  std::lock_guard lock(mu_);
  return last_transfer_;
}

std::size_t Conn::UnsentBytes() const {
  std::lock_guard lock(mu_);
  return unsent_bytes_;
}

bool Conn::WriteInFlight() const {
  std::lock_guard lock(mu_);
  return write_inflight_;
}

void Conn::MoveBeside(const std::shared_ptr<clock::Clock>& beside) {
  if (!beside) return;
  if (asio::io_context* io = clock::AsioContextOf(*beside)) ConnAccess::Move(*this, beside, *io);
}

bool Conn::Moving() const {
  std::lock_guard lock(mu_);
  return moving_;
}

void MoveConn(Conn& conn, const std::shared_ptr<clock::Clock>& clock, asio::io_context& io) {
  ConnAccess::Move(conn, clock, io);
}

void Conn::UpdateInlineL() {
  deliver_inline_ =
      stream_ && stream_->one_thread && clock_ && clock::AsioContextOf(*clock_) == stream_->io;
}

bool Conn::OnStreamThreadL() const {
  // The stream's io changes only on the stream's thread, so what is read here holds while
  // this thread runs.
  return stream_->one_thread && stream_->io->get_executor().running_in_this_thread();
}

// ---- Incoming -------------------------------------------------------------------------

bool Conn::HandleLine(std::string_view line) {
  auto decoded = DecodeLine(line, settings_.decode);
  if (!decoded) return false;
  if (std::holds_alternative<UnknownCommand>(*decoded)) {
    Log("unknown serverconn command " + EscapeLogLine(line, kMaxLoggedLine));
    std::lock_guard lock(mu_);
    last_transfer_ = clock_->WallNow();
    return true;  // this line does not renew the read deadline
  }
  GameCommandAny& cmd = std::get<GameCommandAny>(*decoded);
  const auto* ping = std::get_if<GameCommandPing>(&cmd);
  if (!ping) SetSource(cmd, Player());
  {
    std::lock_guard lock(mu_);
    last_transfer_ = clock_->WallNow();
    read_renewed_ = clock_->Now();  // before delivery, so a consumer never sees it lag
    if (!ping) {
      DeliverL(std::move(cmd), line.size());
      return true;
    }
  }
  Write(GameCommandPong{.Message = ping->Message});
  return true;
}

void Conn::DeliverL(GameCommandAny cmd, std::size_t bytes) {
  if (in_closed_ || terminated_) return;
  in_.push_back({std::move(cmd), bytes});
  in_bytes_ += bytes;
  if (handler_ && !handler_posted_) PostHandlerL();
}

void Conn::PostHandlerL() {
  if (!clock_) return;
  handler_posted_ = true;
  if (in_pump_) {
    run_after_pump_ = true;  // the reader runs it once it has handed on its lines
    return;
  }
  clock_->Post([self = shared_from_this()] { self->RunHandler(); });
}

// Keeps delivering while the handler asks for more and In has it, so the lines of one read
// cost one task; a long run gives way to the strand's other work now and then.
void Conn::RunHandler() {
  constexpr int kMaxRun = 64;
  std::uint64_t gen = 0;
  for (int run = 0;; ++run) {
    Handler h;
    std::optional<GameCommandAny> cmd;
    {
      std::lock_guard lock(mu_);
      if (run == 0) gen = clock_gen_;
      if (!handler_ || (in_.empty() && !in_closed_)) {
        handler_posted_ = false;
        return;
      }
      if (run == kMaxRun || gen != clock_gen_) {
        // handler_posted_ stays set for the task posted now (to the strand of the moment).
        clock_->Post([self = shared_from_this()] { self->RunHandler(); });
        return;
      }
      if (!in_.empty()) {
        cmd = std::move(in_.front().cmd);
        in_bytes_ -= in_.front().bytes;
        in_.pop_front();
        ResumeReadingL();
      }
      h = std::move(handler_);
      handler_ = nullptr;
    }
    h(std::move(cmd));
  }
}

void Conn::ResumeReadingL() {
  if (!read_paused_ || !stream_) return;
  read_paused_ = false;
  read_renewed_ = clock_->Now();  // time spent waiting for the consumer does not count
  auto self = shared_from_this();
  ConnAccess::OnStreamL(self, [self] { ConnAccess::Pump(self); });
}

void Conn::Receive(Handler handler) {
  Handler old;
  std::lock_guard lock(mu_);
  old = std::exchange(handler_, std::move(handler));  // released after the lock
  if (!handler_posted_ && (!in_.empty() || in_closed_)) PostHandlerL();
}

std::optional<GameCommandAny> Conn::TryReceive() {
  std::lock_guard lock(mu_);
  if (in_.empty()) return std::nullopt;
  GameCommandAny cmd = std::move(in_.front().cmd);
  in_bytes_ -= in_.front().bytes;
  in_.pop_front();
  ResumeReadingL();
  return cmd;
}

std::size_t Conn::InQueued() const {
  std::lock_guard lock(mu_);
  return in_.size();
}

bool Conn::ReadPaused() const {
  std::lock_guard lock(mu_);
  return read_paused_;
}

bool Conn::InEnded() const {
  std::lock_guard lock(mu_);
  return in_closed_ && in_.empty();
}

// ---- Outgoing -------------------------------------------------------------------------

void Conn::Write(const EncodedCommand& c) {
  if (!c.line || c.line->empty()) return;
  bool start = false;
  bool direct = false;
  bool slow = false;
  bool too_long = false;
  std::size_t commands = 0, bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (terminated_ || !clock_) return;
    if (!stream_ && !forward_ && peer_.expired()) return;  // nobody to write to
    if (c.line->size() - 1 > settings_.max_line) {
      too_long = true;
    } else {
      ++outstanding_;
      out_.push_back(c.line);
      ++unsent_commands_;
      unsent_bytes_ += c.line->size();
      commands = unsent_commands_;
      bytes = unsent_bytes_;
      if (stream_ && (unsent_commands_ > settings_.max_unsent_commands ||
                      unsent_bytes_ > settings_.max_unsent_bytes)) {
        slow = true;
      } else if (!writing_) {
        writing_ = true;
        if (stream_ && !moving_ && OnStreamThreadL()) {
          direct = true;  // already where the socket is used: no task for it
        } else if (stream_) {
          auto self = shared_from_this();
          ConnAccess::OnStreamL(self, [self] { self->StartWrite(); });
        } else {
          start = true;
        }
      }
    }
  }
  if (too_long) {
    // The peer would drop the link on it; losing one command is the lesser harm.
    Log(fmt::format("dropping {} command of player {}: line of {} bytes is too long",
                    String(c.code), Player(), c.line->size() - 1));
  } else if (slow) {
    Log(fmt::format("closing slow connection of player {}: {} commands, {} bytes unsent", Player(),
                    commands, bytes));
    Close();
  } else if (direct) {
    StartWrite();
  } else if (start) {
    clock_->Post([self = shared_from_this()] { self->FlushLocal(); });  // never moves
  }
}

// Runs on the stream's strand. Each batch is first offered to the socket at once; only
// what it does not take goes out asynchronously.
void Conn::StartWrite() {
  Stream& s = *stream_;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (write_inflight_) return;  // a second start (one that followed a move) waits for it
    if (terminated_ || out_.empty()) {
      writing_ = false;
      return;
    }
    if (moving_) return;  // writing_ stays set: the move starts it again where it lands
    // One write in flight at a time: its lines and buffers live in the stream, reused.
    s.inflight.clear();
    while (!out_.empty() && s.inflight.size() < kMaxWriteBatch) {
      bytes += out_.front()->size();
      s.inflight.push_back(std::move(out_.front()));
      out_.pop_front();
    }
    // The deadline is checked lazily: the timer is armed once and, when it fires, looks at
    // the write in flight then; no timer is made and cancelled per write.
    write_started_ = clock_->Now();
    write_inflight_ = true;
    if (write_timer_ == clock::kNoTimer) ArmWriteDeadlineL(settings_.write_timeout);
  }
  s.buffers.clear();
  for (const auto& line : s.inflight) s.buffers.push_back(asio::buffer(*line));
  const std::size_t n = s.inflight.size();
  // Through Asio only: it sends at once when the socket has room. A synchronous send made
  // beside its operations was seen to leave a later write of a moving connection waiting
  // for good.
  asio::async_write(
      *s.socket, BufferRange{s.buffers.data(), s.buffers.data() + s.buffers.size()},
      asio::bind_executor(s.strand, [self = shared_from_this(), n, bytes](
                                        boost::system::error_code ec, std::size_t written) {
        self->bytes_written_.fetch_add(written, std::memory_order_relaxed);
        self->WriteDone(n, bytes, !ec);
      }));
}

void Conn::ArmWriteDeadlineL(clock::Duration wait) {
  write_timer_ = clock_->RunAfterCoarse(wait, [weak = weak_from_this(), gen = clock_gen_] {
    if (auto c = weak.lock()) c->WriteDeadlineTick(gen);
  });
}

void Conn::WriteDeadlineTick(std::uint64_t gen) {
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    if (gen != clock_gen_) return;  // a timer of the strand before a move
    write_timer_ = clock::kNoTimer;
    if (terminated_ || !write_inflight_) return;
    const clock::TimePoint due = write_started_ + settings_.write_timeout;
    const clock::TimePoint now = clock_->Now();
    if (now >= due) {
      expired = true;
    } else {
      ArmWriteDeadlineL(due - now);
    }
  }
  if (expired) Close();
}

void Conn::WriteDone(std::size_t commands, std::size_t bytes, bool ok) {
  if (Written(commands, bytes, ok)) StartWrite();
}

bool Conn::Written(std::size_t commands, std::size_t bytes, bool ok) {
  bool more = false;
  bool moving = false;
  {
    std::lock_guard lock(mu_);
    write_inflight_ = false;
    stream_->inflight.clear();  // the lines' bytes may be shared; let them go now
    unsent_commands_ -= commands;
    unsent_bytes_ -= bytes;
    outstanding_ -= static_cast<std::int64_t>(commands);
    if (ok) last_transfer_ = clock_->WallNow();
    if (ok && !terminated_ && !out_.empty()) {
      more = true;
    } else {
      writing_ = false;
    }
    moving = moving_;
    FinishIfDoneL();
  }
  if (!ok) {
    Close();
    return false;
  }
  if (moving) {
    ConnAccess::TryMove(shared_from_this());  // more waits for the move
    return false;
  }
  return more;
}

void Conn::FlushLocal() {
  std::deque<std::shared_ptr<const std::string>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(out_);
    writing_ = false;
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
  unsent_commands_ -= batch.size();
  unsent_bytes_ -= bytes;
  outstanding_ -= static_cast<std::int64_t>(batch.size());
  if (!batch.empty()) last_transfer_ = clock_->WallNow();
  FinishIfDoneL();
}

// ---- Counting, closing ----------------------------------------------------------------

void Conn::FinishIfDoneL() {
  if (outstanding_ > 0) return;
  writes_done_.notify_all();
  if (!when_done_.empty() && clock_) {
    for (auto& fn : when_done_) clock_->Post(std::move(fn));
    when_done_.clear();
  }
  if (terminated_ && !in_closed_) {
    in_closed_ = true;
    if (handler_ && !handler_posted_) PostHandlerL();
  }
}

void Conn::Add(int n) {
  std::vector<clock::Task> ready;
  {
    std::lock_guard lock(mu_);
    outstanding_ += n;
    FinishIfDoneL();
    // Without a clock the callbacks run here, once the lock is released.
    if (!clock_ && outstanding_ <= 0) ready.swap(when_done_);
  }
  for (auto& fn : ready) fn();
}

void Conn::Done() { Add(-1); }

void Conn::Wait() {
  std::unique_lock lock(mu_);
  writes_done_.wait(lock, [this] { return outstanding_ <= 0; });
}

void Conn::WhenWritesDone(clock::Task fn) {
  {
    std::lock_guard lock(mu_);
    if (outstanding_ > 0) {
      when_done_.push_back(std::move(fn));
      return;
    }
    if (clock_) {
      clock_->Post(std::move(fn));
      return;
    }
  }
  fn();  // outside the lock: fn may call back into this connection
}

void Conn::Close() {
  clock::TimerId timers[3];
  std::shared_ptr<Conn> peer;
  std::shared_ptr<clock::Clock> clock;
  {
    std::lock_guard lock(mu_);
    if (terminated_) return;
    terminated_ = true;
    moving_ = false;  // a move under way gives up (what it holds goes with the connection)
    std::size_t bytes = 0;
    for (const auto& line : out_) bytes += line->size();
    const std::size_t dropped = out_.size();
    out_.clear();
    unsent_commands_ -= dropped;
    unsent_bytes_ -= bytes;
    outstanding_ -= static_cast<std::int64_t>(dropped);
    timers[0] = std::exchange(read_timer_, clock::kNoTimer);
    timers[1] = std::exchange(keep_alive_timer_, clock::kNoTimer);
    timers[2] = std::exchange(write_timer_, clock::kNoTimer);
    peer = peer_.lock();
    clock = clock_;
    FinishIfDoneL();
    if (stream_) {
      auto self = shared_from_this();
      ConnAccess::OnStreamL(self, [self] {
        boost::system::error_code ec;
        self->stream_->socket->shutdown(asio::socket_base::shutdown_both, ec);
        self->stream_->socket->close(ec);
      });
    }
  }
  for (clock::TimerId t : timers) {
    if (t != clock::kNoTimer) clock->Cancel(t);
  }
  if (peer) peer->Close();  // the other end sees the end of its stream
}

// ---- Timers ---------------------------------------------------------------------------

void Conn::StartTimers() {
  std::lock_guard lock(mu_);
  read_renewed_ = clock_->Now();
  keep_alive_start_ = read_renewed_;
  ArmReadDeadlineL(settings_.read_timeout);
  ArmKeepAliveL(settings_.keep_alive);
}

void Conn::ArmReadDeadlineL(clock::Duration wait) {
  read_timer_ = clock_->RunAfterCoarse(wait, [weak = weak_from_this(), gen = clock_gen_] {
    if (auto c = weak.lock()) c->ReadDeadlineTick(gen);
  });
}

void Conn::ArmKeepAliveL(clock::Duration first) {
  const auto tick = [weak = weak_from_this(), gen = clock_gen_] {
    if (auto c = weak.lock()) c->KeepAliveTick(gen);
  };
  if (first == settings_.keep_alive) {
    keep_alive_timer_ = clock_->RunEveryCoarse(settings_.keep_alive, tick);
    return;
  }
  // Off the period (after a move): one tick on the old schedule, then every period.
  keep_alive_timer_ = clock_->RunAfterCoarse(first, [weak = weak_from_this(), gen = clock_gen_, tick] {
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard lock(c->mu_);
      if (gen != c->clock_gen_ || c->terminated_) return;
      c->ArmKeepAliveL(c->settings_.keep_alive);
    }
    tick();
  });
}

void Conn::ReadDeadlineTick(std::uint64_t gen) {
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    if (terminated_ || gen != clock_gen_) return;
    clock::Duration wait = settings_.read_timeout;
    if (!read_paused_) {
      const clock::TimePoint due = read_renewed_ + settings_.read_timeout;
      const clock::TimePoint now = clock_->Now();
      if (now >= due) {
        expired = true;
      } else {
        wait = due - now;
      }
    }
    if (!expired) ArmReadDeadlineL(wait);
  }
  if (expired) Close();
}

void Conn::KeepAliveTick(std::uint64_t gen) {
  clock::WallTime now;
  {
    std::lock_guard lock(mu_);
    if (terminated_ || gen != clock_gen_) return;
    now = clock_->WallNow();
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Write(GameCommandPing{.Message = fmt::format("a{}", ns)});
}

// ---- Factories ------------------------------------------------------------------------

std::shared_ptr<Conn> NewServerConn(GenericSocket socket, std::shared_ptr<clock::Clock> clock,
                                    ConnSettings settings) {
  return ConnAccess::WithStream(std::move(socket), std::move(clock), std::move(settings));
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

std::shared_ptr<Conn> NewLocalConn(std::shared_ptr<clock::Clock> clock, Conn::Forward forward,
                                   ConnSettings settings) {
  auto c = ConnAccess::Make(std::move(clock), std::move(settings));
  ConnAccess::SetForward(*c, std::move(forward));
  return c;
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> NewLocalConnPair(
    std::shared_ptr<clock::Clock> clock, ConnSettings settings) {
  auto a = NewLocalConn(clock, nullptr, settings);
  auto b = NewLocalConn(clock, nullptr, settings);
  ConnAccess::Pair(a, b);
  return {a, b};
}

std::shared_ptr<Conn> NewPlaceholderConn() { return ConnAccess::Make(nullptr, {}); }

// ---- Dialling -------------------------------------------------------------------------

namespace {

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(asio::io_context& io, std::shared_ptr<clock::Clock> clock, NetworkAddress target,
         ConnSettings settings, std::function<void(ConnectResult)> done)
      : io_(io),
        strand_(asio::make_strand(io)),
        clock_(clock->MakeStrand()),
        target_(std::move(target)),
        settings_(std::move(settings)),
        done_(std::move(done)),
        resolver_(io),
        tcp_(io),
        unix_(io) {}

  void Start() {
    if (target_.network != "unix") {
      // A malformed address fails at once: trying it again would not mend it.
      auto split = SplitHostPort(target_.address, PortUse::kDial);
      if (!split) {
        return Finish(std::unexpected(
            Errorf("failed to connect to {}: {}", target_.address, split.error().What())));
      }
      host_ = split->host.empty() ? "localhost" : split->host;  // ":1984" dials this machine
      port_ = std::to_string(split->port);
    }
    asio::post(strand_, [self = shared_from_this()] { self->Attempt(); });
  }

 private:
  // Runs on strand_, as does everything that touches the sockets.
  void Attempt() {
    const std::uint64_t attempt = ++attempts_;
    timed_out_ = false;
    dialling_ = true;
    timer_ = clock_->RunAfter(settings_.dial_timeout, [self = shared_from_this(), attempt] {
      asio::post(self->strand_, [self, attempt] { self->TimeOut(attempt); });
    });
    if (target_.network == "unix") {
      asio::local::stream_protocol::endpoint ep;
      try {
        ep = asio::local::stream_protocol::endpoint(target_.address);
      } catch (const boost::system::system_error& e) {
        return Failed(attempt, e.code());
      }
      unix_ = asio::local::stream_protocol::socket(io_);
      unix_.async_connect(ep, asio::bind_executor(strand_, [self = shared_from_this(),
                                                            attempt](boost::system::error_code ec) {
                            if (ec) return self->Failed(attempt, ec);
                            self->Succeeded(attempt, GenericSocket(std::move(self->unix_)));
                          }));
      return;
    }
    resolver_.async_resolve(
        host_, port_,
        asio::bind_executor(strand_, [self = shared_from_this(), attempt](
                                         boost::system::error_code ec,
                                         asio::ip::tcp::resolver::results_type results) {
          if (ec) return self->Failed(attempt, ec);
          if (self->attempts_ != attempt || self->timed_out_) {
            return self->Failed(attempt, asio::error::operation_aborted);
          }
          self->tcp_ = asio::ip::tcp::socket(self->io_);
          asio::async_connect(
              self->tcp_, results,
              asio::bind_executor(self->strand_, [self, attempt](boost::system::error_code ec,
                                                                 const asio::ip::tcp::endpoint&) {
                if (ec) return self->Failed(attempt, ec);
                boost::system::error_code ignored;
                self->tcp_.set_option(asio::ip::tcp::no_delay(true), ignored);
                self->Succeeded(attempt, GenericSocket(std::move(self->tcp_)));
              }));
        }));
  }

  void TimeOut(std::uint64_t attempt) {
    if (attempt != attempts_ || !dialling_) return;  // that attempt has ended already
    timed_out_ = true;
    resolver_.cancel();
    boost::system::error_code ec;
    tcp_.close(ec);
    unix_.close(ec);
  }

  void Succeeded(std::uint64_t attempt, GenericSocket socket) {
    dialling_ = false;
    clock_->Cancel(timer_);
    auto conn = NewServerConn(std::move(socket), clock_, settings_);
    Finish(ConnectResult(std::move(conn)));
  }

  void Failed(std::uint64_t attempt, boost::system::error_code ec) {
    dialling_ = false;
    clock_->Cancel(timer_);
    last_error_ = timed_out_ ? std::string("i/o timeout") : ec.message();
    if (attempts_ >= static_cast<std::uint64_t>(std::max(settings_.dial_attempts, 1))) {
      Finish(std::unexpected(Errorf("failed to connect to {}: {}", target_.address, last_error_)));
      return;
    }
    clock_->RunAfter(settings_.dial_pause, [self = shared_from_this()] {
      asio::post(self->strand_, [self] { self->Attempt(); });
    });
  }

  void Finish(ConnectResult r) {
    // The task keeps the strand alive: this dialer may be gone before it runs, and a strand
    // that goes away drops what was scheduled on it.
    clock_->Post([clock = clock_, done = std::move(done_), r = std::move(r)]() mutable {
      done(std::move(r));
    });
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<clock::Clock> clock_;
  NetworkAddress target_;
  std::string host_, port_;  // a TCP target's, split once
  ConnSettings settings_;
  std::function<void(ConnectResult)> done_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket tcp_;
  asio::local::stream_protocol::socket unix_;
  std::uint64_t attempts_ = 0;
  bool timed_out_ = false;
  bool dialling_ = false;
  clock::TimerId timer_ = clock::kNoTimer;
  std::string last_error_;
};

}  // namespace

void AsyncConnect(asio::io_context& io, std::shared_ptr<clock::Clock> clock,
                  std::string_view address, std::function<void(ConnectResult)> done,
                  ConnSettings settings) {
  std::make_shared<Dialer>(io, std::move(clock), NetworkAndAddress(address), std::move(settings),
                           std::move(done))
      ->Start();
}

ConnectResult Connect(asio::io_context& io, std::shared_ptr<clock::Clock> clock,
                      std::string_view address, ConnSettings settings) {
  auto result = std::make_shared<std::promise<ConnectResult>>();
  auto future = result->get_future();
  AsyncConnect(
      io, std::move(clock), address, [result](ConnectResult r) { result->set_value(std::move(r)); },
      std::move(settings));
  return future.get();
}

}  // namespace quadrel::game
