#include "pkg/net/conn.h"

#include <fmt/format.h>

#include "pkg/log/log.h"

namespace quadrel::game {

Conn::Conn(std::shared_ptr<clock::Clock> clock, ConnSettings settings)
    : clock_(clock ? clock->MakeStrand() : nullptr),
      settings_(std::move(settings)),
      // The sink moves into the log; nothing else reads it.
      log_(std::exchange(settings_.log, nullptr), settings_.log_burst, settings_.log_window) {
  if (clock_) last_transfer_ = clock_->WallNow();
}

// A connection dropped without Close (its io_context stopped with its read pending) still
// tells whoever counts it.
Conn::~Conn() {
  for (auto& fn : on_close_) fn();
}

void Conn::Log(std::string_view line) {
  std::optional<clock::TimePoint> now;
  if (std::lock_guard lock(mu_); clock_) now = clock_->Now();
  log_.Put(line, now, Player());
}

clock::WallTime Conn::LastTransfer() const {
  std::lock_guard lock(mu_);
  return last_transfer_;
}

std::size_t Conn::UnsentBytes() const {
  std::lock_guard lock(mu_);
  return unsent_bytes_;
}

void Conn::MoveBeside(const std::shared_ptr<clock::Clock>&) {}

std::shared_ptr<clock::Clock> Conn::ReplaceClockL(std::shared_ptr<clock::Clock> strand) {
  QUADREL_ASSERT_HELD(mu_);
  ++clock_gen_;
  return std::exchange(clock_, std::move(strand));
}

// ---- Incoming -------------------------------------------------------------------------

bool Conn::HandleLine(std::string_view line) {
  // Carries nothing: skipped, and not a sign of life either.
  if (line.empty()) return true;
  auto decoded = DecodeLine(line, settings_.decode);
  if (!decoded) return false;
  if (std::holds_alternative<UnknownCommand>(*decoded)) {
    Log("unknown serverconn command " + CutLogText(line, kMaxLoggedLine));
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
    LineReadL();
    if (!ping) {
      DeliverL(std::move(cmd), line.size());
      return true;
    }
  }
  Write(GameCommandPong{.Message = ping->Message});
  return true;
}

void Conn::DeliverL(GameCommandAny cmd, std::size_t bytes) {
  QUADREL_ASSERT_HELD(mu_);
  if (in_closed_ || terminated_) return;
  in_.push_back({std::move(cmd), bytes});
  in_bytes_ += bytes;
  if (handler_ && !handler_posted_) PostHandlerL();
}

bool Conn::PauseWhenFullL() {
  QUADREL_ASSERT_HELD(mu_);
  if (in_.size() < settings_.in_capacity && in_bytes_ < settings_.max_in_bytes) return false;
  read_paused_ = true;  // the consumer's next receive resumes
  return true;
}

void Conn::BeginReadTask() {
  std::lock_guard lock(mu_);
  in_pump_ = deliver_inline_;
}

// The clock cannot have moved meanwhile: a move lands on the reader's strand, after its task.
void Conn::EndReadTask() {
  bool run;
  {
    std::lock_guard lock(mu_);
    in_pump_ = false;
    run = std::exchange(run_after_pump_, false);
  }
  if (run) RunHandler();
}

void Conn::PostHandlerL() {
  QUADREL_ASSERT_HELD(mu_);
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
  QUADREL_ASSERT_HELD(mu_);
  if (!read_paused_) return;
  read_paused_ = false;
  ReadResumedL();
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
  if (c.line && !c.line->empty()) Send(c);
}

bool Conn::Queue(const EncodedCommand& c, bool bounded) {
  enum { kBehind, kStart, kTooLong, kSlow } what = kBehind;
  std::size_t commands = 0, bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (terminated_) return false;
    if (c.line->size() - 1 > settings_.max_line) {
      what = kTooLong;
    } else {
      ++outstanding_;
      out_.push_back(c.line);
      ++unsent_commands_;
      unsent_bytes_ += c.line->size();
      commands = unsent_commands_;
      bytes = unsent_bytes_;
      if (bounded && (unsent_commands_ > settings_.max_unsent_commands ||
                      unsent_bytes_ > settings_.max_unsent_bytes)) {
        what = kSlow;
      } else if (!writing_) {
        writing_ = true;
        what = kStart;
      }
    }
  }
  switch (what) {
    case kBehind:
      return false;
    case kStart:
      return true;
    case kTooLong:
      // The peer would drop the link on it; losing one command is the lesser harm.
      Log(fmt::format("dropping {} command of player {}: line of {} bytes is too long",
                      String(c.code), Player(), c.line->size() - 1));
      return false;
    case kSlow:
      Log(fmt::format("closing slow connection of player {}: {} commands, {} bytes unsent",
                      Player(), commands, bytes));
      Close();
      return false;
  }
  return false;
}

bool Conn::MoreToWriteL() {
  QUADREL_ASSERT_HELD(mu_);
  if (!terminated_ && !out_.empty()) return true;
  writing_ = false;
  return false;
}

std::size_t Conn::TakeOutL(std::vector<Line>& into, std::size_t max) {
  QUADREL_ASSERT_HELD(mu_);
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < max && !out_.empty(); ++n) {
    bytes += out_.front()->size();
    into.push_back(std::move(out_.front()));
    out_.pop_front();
  }
  return bytes;
}

std::deque<Conn::Line> Conn::TakeAllOutL() {
  QUADREL_ASSERT_HELD(mu_);
  writing_ = false;
  return std::exchange(out_, {});
}

void Conn::WrittenL(std::size_t commands, std::size_t bytes, bool ok) {
  QUADREL_ASSERT_HELD(mu_);
  unsent_commands_ -= commands;
  unsent_bytes_ -= bytes;
  outstanding_ -= static_cast<std::int64_t>(commands);
  if (ok && commands > 0) last_transfer_ = clock_->WallNow();
  FinishIfDoneL();
}

// ---- Counting, closing ----------------------------------------------------------------

void Conn::FinishIfDoneL() {
  QUADREL_ASSERT_HELD(mu_);
  if (outstanding_ > 0) return;
  if (waiting_ > 0) writes_done_.notify_all();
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
  ++waiting_;
  writes_done_.wait(lock, [this] { return outstanding_ <= 0; });
  --waiting_;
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

void Conn::OnClose(clock::Task fn) {
  {
    std::lock_guard lock(mu_);
    if (!terminated_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Conn::Close() {
  std::vector<clock::Task> closed;
  {
    std::lock_guard lock(mu_);
    if (terminated_) return;
    terminated_ = true;
    std::size_t bytes = 0;
    for (const auto& line : out_) bytes += line->size();
    const std::size_t dropped = out_.size();
    out_.clear();
    unsent_commands_ -= dropped;
    unsent_bytes_ -= bytes;
    outstanding_ -= static_cast<std::int64_t>(dropped);
    FinishIfDoneL();
    closed.swap(on_close_);
  }
  EndLink();
  for (auto& fn : closed) fn();
}

}  // namespace quadrel::game
