#include "toolkit/term/terminal_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "toolkit/term/frame_writer.h"
#include "toolkit/term/key_decoder.h"
#include "toolkit/term/key_protocol.h"
#include "toolkit/term/restore.h"

namespace quadrel::term {
namespace {

// Alternate screen, hidden cursor, bracketed paste.
constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[?2004h";
constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
// Undoes everything the screen may have switched on, whatever it did switch on.
constexpr std::string_view kRestore =
    "\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l";

// Written by the SIGWINCH handler; one screen holds the terminal at a time.
std::atomic<int> g_winch_fd{-1};
// Says why the pipe was written to: the loop throws the bytes away unread, so their values carry
// no meaning.
std::atomic<bool> g_winch{false};

// Runs as a signal handler, so it does no more than store a flag and write a byte. The flag goes
// first, so that it is already set when the byte wakes the loop. errno is put back because the
// interrupted code may be about to read it.
void OnWinch(int) {
  int saved = errno;
  g_winch.store(true);
  int fd = g_winch_fd.load();
  if (fd >= 0) {
    char b = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Continues after short writes and interruptions. A full non-blocking descriptor is waited for in
// steps of up to 100 ms, without a limit on the number of steps, so the caller can block here. On
// any other error the rest of data is dropped and the result is false.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A variable that is set but empty counts as set: the fallback is used only when it is absent.
std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

class TerminalScreen final : public Screen {
 public:
  explicit TerminalScreen(TerminalOptions o) : opts_(std::move(o)) {
    if (opts_.term.empty()) opts_.term = EnvOr("TERM", "xterm");
    depth_ = opts_.depth.value_or(DetectColorDepth(opts_.term, EnvOr("COLORTERM", "")));
  }
  // The input thread uses this object, so it has to be joined before the members go away.
  ~TerminalScreen() override { Fini(); }

  std::expected<void, Error> Init() override;
  void Fini() override;

  Size GetSize() const override {
    std::lock_guard lock(mu_);
    return {width_, height_};
  }

  void SetContent(int x, int y, std::string_view cluster, Style style) override {
    std::lock_guard lock(mu_);
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    // Cells are stored row by row: on a screen 80 wide, x = 5, y = 2 is index 165.
    Cell& c = cells_[static_cast<size_t>(y) * width_ + x];
    // Plain ASCII is the common case; everything else goes through the full cleaning.
    if (cluster.size() == 1 && cluster[0] >= 0x20 && cluster[0] < 0x7f)
      c.cluster.assign(cluster);
    else
      c.cluster = CleanCluster(cluster);
    c.style = style;
  }

  void FillRect(int x, int y, int width, int height, std::string_view cluster,
                Style style) override {
    Cell cell{CleanCluster(cluster), style};
    std::lock_guard lock(mu_);
    // Clips the rectangle to the screen: x = -2 with width 5 gives columns 0 to 2. A rectangle
    // wholly outside leaves an empty range and the loops do nothing.
    int x0 = std::max(x, 0), x1 = std::min(x + width, width_);
    int y0 = std::max(y, 0), y1 = std::min(y + height, height_);
    for (int row = y0; row < y1; ++row)
      for (int col = x0; col < x1; ++col) {
        Cell& c = cells_[static_cast<size_t>(row) * width_ + col];
        c.cluster.assign(cell.cluster);
        c.style = style;
      }
  }

  void SetRow(int x, int y, std::span<const Cell> cells) override {
    std::lock_guard lock(mu_);
    if (y < 0 || y >= height_) return;
    for (const Cell& in : cells) {
      if (x >= 0 && x < width_) {
        Cell& c = cells_[static_cast<size_t>(y) * width_ + x];
        const std::string& cl = in.cluster;
        if (cl.size() == 1 && cl[0] >= 0x20 && cl[0] < 0x7f)
          c.cluster.assign(cl);
        else
          c.cluster = CleanCluster(cl);
        c.style = in.style;
      }
      // Cells left of the screen still use up a column: with x = -1 the second cell of the run
      // lands in column 0.
      ++x;
    }
  }

  Cell GetContent(int x, int y) const override {
    std::lock_guard lock(mu_);
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return Cell{};
    return cells_[static_cast<size_t>(y) * width_ + x];
  }

  void Fill(std::string_view cluster, Style style) override {
    Cell cell{CleanCluster(cluster), style};
    std::lock_guard lock(mu_);
    std::fill(cells_.begin(), cells_.end(), cell);
  }

  void Show() override {
    std::lock_guard lock(mu_);
    // Drawing is allowed while the terminal is not held; it then changes only the grid, and the
    // first Show after Init brings it out.
    if (!active_) return;
    out_.clear();
    writer_.Render(cells_, width_, height_, cursor_, out_);
    if (!out_.empty()) WriteAll(out_fd_, out_);  // one write per frame
  }

  void Sync() override {
    {
      // The lock ends before Show, which takes the same non-recursive mutex itself.
      std::lock_guard lock(mu_);
      writer_.Invalidate();
    }
    Show();
  }

  void ShowCursor(int x, int y) override {
    std::lock_guard lock(mu_);
    cursor_ = {x, y};
  }
  void HideCursor() override {
    std::lock_guard lock(mu_);
    cursor_.reset();
  }

  void EnableMouse() override {
    std::lock_guard lock(mu_);
    // Remembered even while inactive: Init sends the mode at the start, and the input loop sends
    // it again after a suspend, since kEnter does not contain it.
    mouse_ = true;
    if (active_) WriteAll(out_fd_, kMouseOn);
  }
  void DisableMouse() override {
    std::lock_guard lock(mu_);
    mouse_ = false;
    if (active_) WriteAll(out_fd_, kMouseOff);
  }

  std::optional<Event> PollEvent() override {
    std::unique_lock lock(ev_mu_);
    ev_cv_.wait(lock, [&] { return finished_ || input_ended_ || !events_.empty(); });
    if (finished_ || events_.empty()) return std::nullopt;
    Event ev = std::move(events_.front());
    events_.pop_front();
    queued_bytes_ -= EventBytes(ev);
    if (paused_ && events_.size() <= kMaxQueuedEvents / 2 &&
        queued_bytes_ <= kMaxQueuedEventBytes / 2) {
      paused_ = false;  // the input thread reads again
      if (poll_wake_ >= 0) {
        char b = 'r';
        [[maybe_unused]] ssize_t n = ::write(poll_wake_, &b, 1);
      }
    }
    return ev;
  }

  // Events from outside the input thread beyond the bounds are refused.
  bool PostEvent(const Event& ev) override { return Queue(ev, false); }

  void Beep() override {
    std::lock_guard lock(mu_);
    if (active_) WriteAll(out_fd_, "\a");
  }

  KeyEventSupport KeyEvents() const override { return key_events_.load(); }

  int Colors() const override {
    switch (depth_) {
      case ColorDepth::k16:
        return 16;
      case ColorDepth::k256:
        return 256;
      case ColorDepth::kTrue:
        return 1 << 24;
    }
    return 16;
  }

 private:
  Size QuerySize() const {
    winsize ws{};
    Size s = opts_.fallback_size;
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
      s = {ws.ws_col, ws.ws_row};
    return {std::clamp(s.width, 1, kMaxScreenSize.width),
            std::clamp(s.height, 1, kMaxScreenSize.height)};
  }

  // The caller holds mu_. Going from 80x25 to 40x30 keeps the left 40 columns of the 25 old rows
  // and leaves the 5 new rows blank. The writer is invalidated because its idea of what is on
  // screen no longer fits the grid.
  void ResizeLocked(Size s) {
    std::vector<Cell> next(static_cast<size_t>(s.width) * s.height);
    for (int y = 0; y < std::min(s.height, height_); ++y)
      for (int x = 0; x < std::min(s.width, width_); ++x)
        next[static_cast<size_t>(y) * s.width + x] = cells_[static_cast<size_t>(y) * width_ + x];
    cells_ = std::move(next);
    width_ = s.width;
    height_ = s.height;
    writer_.Invalidate();
  }

  static std::size_t EventBytes(const Event& ev) {
    const auto* paste = std::get_if<PasteEvent>(&ev);
    return sizeof(Event) + (paste ? paste->text.size() : 0);
  }
  // Adds an event unless finished. From the input thread (own) an event is always taken: the
  // thread stops reading once the queue is full, so that the queue exceeds its bounds by at
  // most what one read decodes into; a resize replaces a resize at the end of the queue.
  bool Queue(Event ev, bool own) {
    {
      std::lock_guard lock(ev_mu_);
      if (finished_) return false;
      const bool full = events_.size() >= kMaxQueuedEvents || queued_bytes_ >= kMaxQueuedEventBytes;
      if (std::holds_alternative<ResizeEvent>(ev) && !events_.empty() &&
          std::holds_alternative<ResizeEvent>(events_.back())) {
        events_.back() = ev;
      } else {
        if (full && !own) return false;
        queued_bytes_ += EventBytes(ev);
        events_.push_back(std::move(ev));
      }
    }
    ev_cv_.notify_all();
    return true;
  }
  // Whether the input waits for the poller (input thread); sets the pause when full.
  bool PauseInput() {
    {
      std::lock_guard lock(ev_mu_);
      if (paused_) return true;
      if (events_.size() < kMaxQueuedEvents && queued_bytes_ < kMaxQueuedEventBytes) return false;
      paused_ = true;
    }
    if (opts_.input_held) opts_.input_held();
    return true;
  }

  bool RedirectStandardError();
  void RestoreStandardError();
  bool TakeStandardError(bool all);
  void InputLoop();
  void Deliver(KeyDecoder& d);
  bool TakeReplies(KeyDecoder& d);
  void PushKeyFlags(KeyDecoder& d);
  void Cleanup();

  TerminalOptions opts_;
  ColorDepth depth_;

  mutable std::mutex mu_;  // cells, size, cursor, output
  int in_fd_ = -1, out_fd_ = -1;
  int tty_fd_ = -1;  // /dev/tty when we opened it
  bool active_ = false;
  bool mouse_ = false;
  bool have_termios_ = false;
  termios saved_{};
  termios raw_{};
  int width_ = 0, height_ = 0;
  std::vector<Cell> cells_;
  std::optional<std::pair<int, int>> cursor_;
  FrameWriter writer_{ColorDepth::k16};
  std::string out_;
  bool winch_installed_ = false;
  struct sigaction old_winch_ {};
  bool suspend_ = false;        // the suspend handlers are in place
  std::vector<KeyEvent> down_;  // pressed and not released (input thread only)
  std::atomic<KeyEventSupport> key_events_{KeyEventSupport::kAbsent};

  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::deque<Event> events_;
  std::size_t queued_bytes_ = 0;  // EventBytes of events_
  bool paused_ = false;           // the input thread does not read until the poller takes some
  int poll_wake_ = -1;            // wake_[1] for PollEvent: unset before the pipe is closed
  bool finished_ = false;
  bool input_ended_ = false;  // end of file or hang-up on the input

  int wake_[2] = {-1, -1};
  // Standard error while the screen runs: the pipe's reading end, the saved descriptor, and
  // the start of a line not yet ended (input thread).
  int err_read_ = -1;
  int saved_err_ = -1;
  std::string err_line_;
  std::atomic<bool> stop_{false};
  std::thread input_;
};

std::expected<void, Error> TerminalScreen::Init() {
  std::lock_guard lock(mu_);
  if (active_) return {};
  in_fd_ = opts_.in_fd;
  out_fd_ = opts_.out_fd;
  if (in_fd_ < 0 || out_fd_ < 0) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Errorf("failed to open /dev/tty: {}", std::strerror(errno)));
    tty_fd_ = fd;
    if (in_fd_ < 0) in_fd_ = fd;
    if (out_fd_ < 0) out_fd_ = fd;
  }
  EnsureSignalStack();
  have_termios_ = ::isatty(in_fd_) && ::tcgetattr(in_fd_, &saved_) == 0;
  // With the suspend handlers in place the terminal's suspend key (Ctrl-Z) stops the program,
  // which gives the terminal back while stopped; interrupt and quit stay keys.
  const bool suspend = opts_.install_signal_handlers && InstallSuspendHandlers();
  suspend_ = suspend;
  if (have_termios_) {
    termios& raw = raw_;
    raw = saved_;
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (suspend) {
      raw.c_lflag |= ISIG;
      raw.c_cc[VINTR] = _POSIX_VDISABLE;
      raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    }
    if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
      Error err = Errorf("failed to set the terminal to raw mode: {}", std::strerror(errno));
      Cleanup();
      return std::unexpected(err);
    }
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error err = Errorf("failed to create a pipe: {}", std::strerror(errno));
    if (have_termios_) ::tcsetattr(in_fd_, TCSANOW, &saved_);
    Cleanup();
    return std::unexpected(err);
  }
  ArmRestore(out_fd_, in_fd_, have_termios_ ? &saved_ : nullptr, kRestore);
  if (opts_.standard_error && !RedirectStandardError()) {
    Error err = Errorf("failed to redirect standard error: {}", std::strerror(errno));
    DisarmRestore();
    if (have_termios_) ::tcsetattr(in_fd_, TCSANOW, &saved_);
    Cleanup();
    return std::unexpected(err);
  }
  ArmResume(have_termios_ ? &raw_ : nullptr, kEnter, wake_[1]);
  if (opts_.install_signal_handlers) {
    InstallRestoreHandlers();
    g_winch_fd.store(wake_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    winch_installed_ = ::sigaction(SIGWINCH, &sa, &old_winch_) == 0;
  }
  ResizeLocked(QuerySize());  // cells drawn before a restart stay where they fit
  writer_ = FrameWriter(depth_);
  std::string init(kEnter);
  if (mouse_) init += kMouseOn;
  // Asked on the alternate screen, where the flags are pushed: terminals keep a stack of them
  // per screen.
  const bool ask = opts_.key_events && have_termios_;
  if (ask) init += kQueryKeyFlags;
  key_events_ = ask ? KeyEventSupport::kDetecting : KeyEventSupport::kAbsent;
  WriteAll(out_fd_, init);
  {
    std::lock_guard elock(ev_mu_);
    finished_ = false;
    input_ended_ = false;
    poll_wake_ = wake_[1];
    paused_ = false;
    queued_bytes_ = 0;
    events_.clear();
  }
  stop_ = false;
  active_ = true;
  input_ = std::thread([this] { InputLoop(); });
  return {};
}

// Closes only what the screen opened; descriptors passed in the options stay open. Once the screen
// is running, call it only after the thread is joined and the hook disarmed, as both use these
// descriptors.
void TerminalScreen::Cleanup() {
  if (tty_fd_ >= 0) ::close(tty_fd_);
  tty_fd_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void TerminalScreen::Fini() {
  std::thread input;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    active_ = false;
    stop_ = true;
    char b = 'q';
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    input = std::move(input_);
  }
  if (input.joinable()) input.join();
  {
    std::lock_guard lock(ev_mu_);
    poll_wake_ = -1;  // the pipe closes below
  }
  {
    std::lock_guard lock(mu_);
    if (winch_installed_) {
      ::sigaction(SIGWINCH, &old_winch_, nullptr);
      g_winch_fd.store(-1);
      winch_installed_ = false;
    }
    RestoreTerminal();
    DisarmRestore();
    RestoreStandardError();
    Cleanup();
    key_events_ = KeyEventSupport::kAbsent;
  }
  {
    std::lock_guard lock(ev_mu_);
    finished_ = true;
    events_.clear();
    queued_bytes_ = 0;
    paused_ = false;
  }
  ev_cv_.notify_all();
}

namespace {

// A key and its release name the same key, whatever Shift did in between.
bool SameKey(const KeyEvent& a, const KeyEvent& b) {
  auto fold = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return a.key == b.key && fold(a.rune) == fold(b.rune);
}

}  // namespace

void TerminalScreen::Deliver(KeyDecoder& d) {
  const bool active = key_events_ == KeyEventSupport::kActive;
  while (auto ev = d.Next()) {
    if (auto* k = std::get_if<KeyEvent>(&*ev); k && active) {
      // The terminal driver no longer sees the suspend key's byte: suspend as it would have.
      if (k->key == kKeyCtrlZ && suspend_) {
        if (k->kind == KeyKind::kPress) ::raise(SIGTSTP);
        continue;
      }
      auto held = std::find_if(down_.begin(), down_.end(),
                               [&](const KeyEvent& h) { return SameKey(h, *k); });
      if (k->kind == KeyKind::kRelease) {
        if (held != down_.end()) down_.erase(held);
      } else if (held != down_.end()) {
        k->kind = KeyKind::kRepeat;  // a held key that types text repeats as its text
      } else if (k->key != kKeyEnter && k->key != kKeyTab && k->key != kKeyBackspace &&
                 k->key != kKeyBackspace2) {
        down_.push_back(*k);  // (those three send no release)
      }
    } else if (auto* f = std::get_if<FocusEvent>(&*ev); f && !f->focused) {
      // Keys let go elsewhere send no release: they are let go now.
      for (KeyEvent k : down_) {
        k.kind = KeyKind::kRelease;
        Queue(k, true);
      }
      down_.clear();
    }
    Queue(std::move(*ev), true);
  }
}

// Reads the replies to the keyboard question; false once the wait for them is over.
bool TerminalScreen::TakeReplies(KeyDecoder& d) {
  bool waiting = key_events_ == KeyEventSupport::kDetecting;
  while (auto reply = d.NextReply()) {
    if (!waiting) continue;  // late, or not ours
    waiting = false;
    if (reply->kind == TerminalReply::kKeyFlags)
      PushKeyFlags(d);
    else
      key_events_ = KeyEventSupport::kAbsent;
  }
  return waiting;
}

void TerminalScreen::PushKeyFlags(KeyDecoder& d) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  // The pop comes first on the way out, while the alternate screen is still shown.
  UpdateRestore(std::string(kPopKeyFlags) + std::string(kRestore), kPushKeyFlags);
  d.SetKeyEvents(true);
  key_events_ = KeyEventSupport::kActive;
  WriteAll(out_fd_, kPushKeyFlags);
}

// Descriptor 2 becomes the writing end of a pipe that the input thread reads; the writing end
// does not block, so a writer never waits for the screen.
bool TerminalScreen::RedirectStandardError() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  std::fflush(stderr);
  if (::dup2(p[1], 2) < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    ::close(saved);
    errno = e;
    return false;
  }
  ::close(p[1]);
  err_read_ = p[0];
  saved_err_ = saved;
  err_line_.clear();
  ArmStandardError(saved);
  return true;
}

// After the input thread has ended: standard error is put back, and what is still in the pipe
// goes to the sink.
void TerminalScreen::RestoreStandardError() {
  if (saved_err_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_err_, 2);
  ::close(saved_err_);
  saved_err_ = -1;
  TakeStandardError(true);
  ::close(err_read_);
  err_read_ = -1;
}

// Hands on the complete lines in the pipe (and with all, the unfinished one too); false at
// the end of the pipe.
bool TerminalScreen::TakeStandardError(bool all) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err_read_, buf, sizeof buf)) > 0) {
    std::string_view in(buf, static_cast<std::size_t>(n));
    while (!in.empty()) {
      std::size_t nl = in.find('\n');
      std::size_t room = kMaxStandardErrorLine - err_line_.size();
      std::size_t take = std::min(nl == std::string_view::npos ? in.size() : nl, room);
      err_line_.append(in.substr(0, take));
      in.remove_prefix(take);
      bool ended = !in.empty() && in.front() == '\n';
      if (ended) in.remove_prefix(1);
      if (ended || err_line_.size() >= kMaxStandardErrorLine) {
        opts_.standard_error(err_line_);
        err_line_.clear();
      }
    }
  }
  if (all && !err_line_.empty()) {
    opts_.standard_error(err_line_);
    err_line_.clear();
  }
  return n != 0;
}

void TerminalScreen::InputLoop() {
  using std::chrono::steady_clock;
  EnsureSignalStack();
  KeyDecoder decoder(opts_.term);
  bool reading = true;
  bool err_open = true;  // false once every writer of standard error has closed it
  bool asking = key_events_ == KeyEventSupport::kDetecting;
  const steady_clock::time_point ask_limit = steady_clock::now() + opts_.key_query_limit;
  char buf[4096];
  while (!stop_) {
    // A full queue stops the reading until the poller has taken events (it wakes us then).
    const bool read_input = reading && !PauseInput();
    pollfd fds[3] = {{wake_[0], POLLIN, 0},
                     {read_input ? in_fd_ : -1, POLLIN, 0},
                     {err_open ? err_read_ : -1, POLLIN, 0}};
    // Waits for input, for the held bytes to be decided, or for the end of the question.
    int timeout = decoder.Pending() ? decoder.WaitMillis() : -1;
    bool decide = timeout >= 0;
    if (asking) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(ask_limit - steady_clock::now());
      int until = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
      decide = decide && timeout <= until;
      if (!decide) timeout = until;
    }
    int r = ::poll(fds, 3, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (asking && steady_clock::now() >= ask_limit) {
        asking = false;  // no answer in time: the terminal has no such reports
        KeyEventSupport detecting = KeyEventSupport::kDetecting;
        key_events_.compare_exchange_strong(detecting, KeyEventSupport::kAbsent);
      }
      if (decide) {
        // The held bytes did not grow into a sequence in time: a lone Esc and the like.
        if (auto ev = decoder.Force()) Queue(std::move(*ev), true);
        Deliver(decoder);
      }
      continue;
    }
    if (fds[0].revents & POLLIN) {
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      if (stop_) break;
      if (TakeResumed()) {
        // Back from a suspend: the modes were put back; show the whole frame again and let
        // the application redraw at the size the terminal has now.
        {
          std::lock_guard lock(mu_);
          if (mouse_) WriteAll(out_fd_, kMouseOn);
        }
        Sync();
        Size s = QuerySize();
        {
          std::lock_guard lock(mu_);
          if (s.width != width_ || s.height != height_) ResizeLocked(s);
        }
        Queue(ResizeEvent{s.width, s.height}, true);
      }
      if (g_winch.exchange(false)) {
        Size s = QuerySize();
        bool changed;
        {
          std::lock_guard lock(mu_);
          changed = s.width != width_ || s.height != height_;
          if (changed) ResizeLocked(s);
        }
        if (changed) Queue(ResizeEvent{s.width, s.height}, true);
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) err_open = TakeStandardError(false);
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(in_fd_, buf, sizeof buf);
      if (n > 0) {
        decoder.Push(std::string_view(buf, static_cast<size_t>(n)));
        asking = TakeReplies(decoder) && asking;
        Deliver(decoder);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The input is gone (a hang-up reads as EIO): what was typed last still counts.
        reading = false;
        if (auto ev = decoder.Force()) Queue(std::move(*ev), true);
        Deliver(decoder);
        {
          std::lock_guard lock(ev_mu_);
          input_ended_ = true;
        }
        ev_cv_.notify_all();
      }
    }
  }
}

}  // namespace

ColorDepth DetectColorDepth(std::string_view term, std::string_view colorterm) {
  // COLORTERM wins over TERM and must match exactly, while TERM needs only to contain the text:
  // "xterm-256color" with an empty COLORTERM gives k256, plain "xterm" gives k16.
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorDepth::kTrue;
  if (term.find("256color") != std::string_view::npos) return ColorDepth::k256;
  return ColorDepth::k16;
}

std::unique_ptr<Screen> NewTerminalScreen(TerminalOptions options) {
  return std::make_unique<TerminalScreen>(std::move(options));
}

}  // namespace quadrel::term
