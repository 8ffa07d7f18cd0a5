/*
 * Runs a terminal interface on one loop thread. Screen events and queued functions wait in two
 * queues, are taken in arrival order and handled one at a time, and a frame follows when something
 * asked for one. Run() blocks and has a poller thread feed in the screen's events; Start()
 * followed by calls of Pump() lets the caller drive the same steps without that thread. mu_ guards
 * the screen, the widgets and the callbacks, while frame and mouse state is kept without a lock
 * for the loop thread. Stop() finalises the screen, which ends the polling and through it the
 * loop.
 */
#include "toolkit/application.h"

#include <utility>

namespace quadrel::toolkit {

// The event and update queues, read together by the loop in the order items arrived.
class Application::Queues {
 public:
  // Both give false once closed. With wait unset a full queue takes the item anyway.
  bool PushEvent(std::optional<term::Event> ev, bool wait) {
    // An unset ev makes an item with neither event nor update, the end marker at which Run() and
    // Pump() finish.
    Item item;
    item.event = std::move(ev);
    return push(events_, std::move(item), wait);
  }
  bool PushUpdate(std::function<void()> fn, bool wait) {
    Item item;
    item.update = std::move(fn);
    return push(updates_, std::move(item), wait);
  }
  // The oldest item of either queue; nullopt when closed, or when empty and not waiting.
  std::optional<Item> Pop(bool wait) {
    std::unique_lock lock(mu_);
    if (wait) items_.wait(lock, [&] { return closed_ || !events_.empty() || !updates_.empty(); });
    // Closing wins over items still queued: they are not handed out.
    if (closed_ || (events_.empty() && updates_.empty())) return std::nullopt;
    std::deque<Item>* q = &events_;
    // Each queue is in seq order, so comparing the two fronts finds the oldest item: update 3 goes
    // before event 5.
    if (events_.empty() || (!updates_.empty() && updates_.front().seq < events_.front().seq))
      q = &updates_;
    Item item = std::move(q->front());
    q->pop_front();
    // Writers to both queues wait on space_, so waking just one could pick a writer whose own
    // queue is still full.
    space_.notify_all();
    return item;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.notify_all();
    space_.notify_all();
  }
  bool Empty() {
    std::lock_guard lock(mu_);
    return events_.empty() && updates_.empty();
  }
  void Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

 private:
  bool push(std::deque<Item>& q, Item item, bool wait) {
    std::unique_lock lock(mu_);
    // The limit holds for each queue on its own, so a flood of events does not hold up updates.
    if (wait) space_.wait(lock, [&] { return closed_ || q.size() < kQueueSize; });
    if (closed_) return false;
    // Numbered under the lock and after the wait, so the order of numbers is the order of
    // insertion in both queues.
    item.seq = seq_++;
    q.push_back(std::move(item));
    items_.notify_one();
    return true;
  }

  std::mutex mu_;
  std::condition_variable items_;
  std::condition_variable space_;
  std::deque<Item> events_;
  std::deque<Item> updates_;
  std::uint64_t seq_ = 0;
  bool closed_ = false;
};

Application::Application(std::shared_ptr<clock::Clock> clock, ScreenFactory factory)
    : clock_(std::move(clock)), factory_(std::move(factory)), queues_(std::make_shared<Queues>()) {}

// Closing the queues before the join releases a poller that waits for space.
Application::~Application() {
  Stop();
  queues_->Close();
  if (poller_.joinable()) poller_.join();
  if (throttle_resize_ != clock::kNoTimer) clock_->Cancel(throttle_resize_);
  if (frame_timer_ != clock::kNoTimer) clock_->Cancel(frame_timer_);
}

Application& Application::SetFrameInterval(clock::Duration d) {
  // The loop reads this without mu_, so set it before the loop starts or on the loop thread.
  frame_interval_ = d;
  return *this;
}

Application& Application::EnableMouse() {
  std::unique_lock lock(mu_);
  // Remembered as well as applied, since initScreen() has to enable the mouse on a screen that is
  // made later.
  enable_mouse_ = true;
  if (screen_) screen_->EnableMouse();
  return *this;
}

Application& Application::SetInputCapture(KeyFilter filter) {
  std::unique_lock lock(mu_);
  input_capture_ = std::move(filter);
  return *this;
}

Application& Application::SetMouseCapture(MouseFilter filter) {
  std::unique_lock lock(mu_);
  mouse_capture_ = std::move(filter);
  return *this;
}

Application& Application::SetAfterResizeFunc(std::function<void(int, int)> fn) {
  std::unique_lock lock(mu_);
  after_resize_ = std::move(fn);
  return *this;
}

Application& Application::SetBeforeDrawFunc(std::function<bool(term::Screen&)> fn) {
  std::unique_lock lock(mu_);
  before_draw_ = std::move(fn);
  return *this;
}

Application& Application::SetAfterDrawFunc(std::function<void(term::Screen&)> fn) {
  std::unique_lock lock(mu_);
  after_draw_ = std::move(fn);
  return *this;
}

Application& Application::SetScreen(std::shared_ptr<term::Screen> screen) {
  std::unique_lock lock(mu_);
  // A screen set here is used instead of the factory's; initScreen() calls its Init().
  screen_ = std::move(screen);
  return *this;
}

Application& Application::SetRoot(PrimitivePtr p, bool fullscreen) {
  {
    std::unique_lock lock(mu_);
    root_ = p;
    root_fullscreen_ = fullscreen;
    if (screen_) screen_->Clear();
  }
  // Called after the block has released mu_, because SetFocus() locks it again.
  return SetFocus(std::move(p));
}

Application& Application::SetFocus(PrimitivePtr p) {
  {
    std::unique_lock lock(mu_);
    // Blur() runs with mu_ held, so a widget must not call back into the locking methods from it.
    if (focus_) focus_->Blur();
    focus_ = p;
    if (screen_) screen_->HideCursor();
  }
  // Focus() runs without the lock, since a container may at once pass the focus on to a child
  // through the callback, which enters SetFocus() again.
  if (p) p->Focus([this](PrimitivePtr next) { SetFocus(std::move(next)); });
  return *this;
}

PrimitivePtr Application::GetFocus() const {
  std::shared_lock lock(mu_);
  return focus_;
}

PrimitivePtr Application::GetRoot() const {
  std::shared_lock lock(mu_);
  return root_;
}

std::shared_ptr<term::Screen> Application::GetScreen() const {
  std::shared_lock lock(mu_);
  return screen_;
}

bool Application::onLoopThread() const { return loop_thread_.load() == std::this_thread::get_id(); }

void Application::QueueUpdate(std::function<void()> fn) {
  // Another thread waits while the queue is full. The loop thread must not, as it is the one that
  // makes room. fn must not be empty, or the item would read as the end marker.
  queues_->PushUpdate(std::move(fn), !onLoopThread());
}

void Application::PostUpdate(std::function<void()> fn) {
  queues_->PushUpdate(std::move(fn), false);
}

void Application::QueueUpdateDraw(std::function<void()> fn) {
  QueueUpdate([this, fn = std::move(fn)] {
    fn();
    requestFrame();
  });
}

void Application::Draw() {
  if (onLoopThread()) {
    requestFrame();
    return;
  }
  // One wake-up on its way is enough: it asks for the frame when it runs.
  if (wake_posted_.exchange(true)) return;
  PostUpdate([this] {
    // Cleared before the request, so a Draw() that comes after this point posts a new wake-up.
    wake_posted_ = false;
    requestFrame();
  });
}

void Application::PostEvent(const term::Event& ev) { queues_->PushEvent(ev, !onLoopThread()); }

std::expected<void, Error> Application::initScreen() {
  std::unique_lock lock(mu_);
  if (!screen_) {
    if (!factory_) return std::unexpected(Error{"no screen to run on"});
    auto made = factory_();
    if (!made) return std::unexpected(made.error());
    screen_ = std::move(*made);
  }
  if (auto ok = screen_->Init(); !ok) {
    // A screen that failed to start is dropped, so the next attempt asks the factory for a new
    // one.
    screen_ = nullptr;
    return ok;
  }
  if (enable_mouse_) screen_->EnableMouse();
  stopped_ = false;
  return {};
}

std::expected<void, Error> Application::Start() {
  if (auto ok = initScreen(); !ok) return ok;
  // Set before the first frame, so that calls made while drawing already count as coming from the
  // loop thread.
  loop_thread_ = std::this_thread::get_id();
  queues_->Reopen();
  frame();
  return {};
}

std::expected<void, Error> Application::Run() {
  if (auto ok = initScreen(); !ok) return ok;
  loop_thread_ = std::this_thread::get_id();
  queues_->Reopen();
  try {
    frame();
    // Started after the first frame, so the poller reads no event before something is on the
    // screen.
    poller_ = std::thread([this] { poll(); });
    for (;;) {
      std::optional<Item> item = queues_->Pop(true);
      if (!item || (!item->event && !item->update)) break;
      handle(*item);
      maybeFrame();
    }
  } catch (...) {
    // Give the terminal back before the fault goes on unwinding.
    Stop();
    // Releases a poller that waits on a full queue; finish() joins it and would otherwise hang.
    queues_->Close();
    finish();
    throw;
  }
  finish();
  return {};
}

bool Application::Pump() {
  // Takes what is queued without blocking. Items behind one that called Stop() are still handled
  // before the stop is noticed below.
  while (std::optional<Item> item = queues_->Pop(false)) {
    if (!item->event && !item->update) {
      finish();
      return false;
    }
    handle(*item);
    maybeFrame();
  }
  maybeFrame();  // Draw from this thread queues nothing
  bool stopped;
  {
    std::shared_lock lock(mu_);
    stopped = stopped_;
  }
  // Without a poller nobody turns the stop into the end marker; do it here.
  if (stopped && !poller_.joinable()) {
    finish();
    return false;
  }
  return true;
}

// Queues nothing itself: after Fini() the poller's PollEvent() gives nothing, and the poller then
// queues the end marker. A second call finds no screen and does nothing. As draw() holds mu_ for
// the whole frame, the screen is not finalised in the middle of one, and the draw callbacks must
// not call this.
void Application::Stop() {
  std::unique_lock lock(mu_);
  if (!screen_) return;
  std::shared_ptr<term::Screen> screen = std::move(screen_);
  screen_ = nullptr;
  stopped_ = true;
  screen->Fini();
}

void Application::poll() {
  for (;;) {
    std::shared_ptr<term::Screen> screen = GetScreen();
    if (!screen) break;
    std::optional<term::Event> ev = screen->PollEvent();
    if (!ev) break;  // finalised, or the terminal went away
    if (std::holds_alternative<term::InterruptEvent>(*ev)) continue;
    // Waits for room, so a busy loop slows the reading of input rather than losing it.
    if (!queues_->PushEvent(std::move(ev), true)) return;
  }
  // Goes behind the events already queued, which are therefore handled before the loop ends.
  queues_->PushEvent(std::nullopt, true);
}

void Application::finish() {
  if (poller_.joinable()) poller_.join();
  // Nobody empties the queues any more: later writers must not wait for a loop that is gone.
  queues_->Close();
  if (throttle_resize_ != clock::kNoTimer) {
    clock_->Cancel(throttle_resize_);
    throttle_resize_ = clock::kNoTimer;
  }
  if (frame_timer_ != clock::kNoTimer) {
    clock_->Cancel(frame_timer_);
    frame_timer_ = clock::kNoTimer;
  }
  frame_wanted_ = false;
  std::shared_ptr<term::Screen> screen;
  {
    std::unique_lock lock(mu_);
    // Null when Stop() took the screen before, so Fini() is not called a second time.
    screen = std::move(screen_);
    screen_ = nullptr;
  }
  if (screen) screen->Fini();  // the terminal ended on its own
  loop_thread_ = std::thread::id{};
}

void Application::handle(Item& item) {
  if (item.update) {
    item.update();
    return;
  }
  // An event type without a branch here, such as InterruptEvent, has no effect.
  std::visit(
      [this](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, term::KeyEvent>)
          handleKey(ev);
        else if constexpr (std::is_same_v<T, term::ResizeEvent>)
          handleResize(ev);
        else if constexpr (std::is_same_v<T, term::MouseEvent>)
          handleMouse(ev);
        else if constexpr (std::is_same_v<T, term::PasteEvent>)
          handlePaste(ev);
      },
      *item.event);
}

// Pasted text goes to the focused widget only: neither the input capture nor Ctrl-C see it.
void Application::handlePaste(const term::PasteEvent& ev) {
  PrimitivePtr focus = GetFocus();
  if (!focus) return;
  if (PasteHandlerFn handler = focus->PasteHandler()) {
    handler(ev.text);
    requestFrame();
  }
}

void Application::handleKey(const term::KeyEvent& key) {
  KeyFilter capture;
  PrimitivePtr focus;
  {
    std::shared_lock lock(mu_);
    capture = input_capture_;
  }
  term::KeyEvent ev = key;
  if (capture) {
    std::optional<term::KeyEvent> passed = capture(ev);
    if (!passed) {
      // The capture may have changed what is shown even though it kept the key.
      requestFrame();
      return;
    }
    ev = *passed;
  }
  // Widgets act on presses (a repeat is one more press); a release is the capture's alone.
  if (ev.kind == term::KeyKind::kRelease) return;
  // Tests the key that the capture let through, so a capture can keep or replace Ctrl-C. The
  // focused widget still gets the key afterwards.
  if (ev.key == term::kKeyCtrlC) Stop();
  // Read only now, because the capture may have moved the focus.
  focus = GetFocus();
  if (!focus) return;
  if (InputHandlerFn handler = focus->InputHandler()) {
    handler(ev, [this](PrimitivePtr p) { SetFocus(std::move(p)); });
    requestFrame();
  }
}

void Application::handleResize(const term::ResizeEvent& ev) {
  clock::TimePoint now = clock_->Now();
  if (last_resize_ && now - *last_resize_ < kResizeThrottle) {
    // During a burst each new size replaces the pending one, so the first and the last are
    // handled. The timer runs for a full kResizeThrottle from now, so its event comes late enough
    // to pass the test above.
    if (throttle_resize_ != clock::kNoTimer) clock_->Cancel(throttle_resize_);
    throttle_resize_ = clock_->RunAfter(
        kResizeThrottle, [this, ev] { queues_->PushEvent(term::Event(ev), !onLoopThread()); });
    return;
  }
  throttle_resize_ = clock::kNoTimer;
  last_resize_ = now;
  std::shared_ptr<term::Screen> screen;
  std::function<void(int, int)> after;
  {
    std::shared_lock lock(mu_);
    screen = screen_;
    after = after_resize_;
  }
  if (!screen) return;
  screen->Clear();
  if (after) {
    term::Size size = screen->GetSize();
    // Runs without mu_, so the callback may call the application's own setters.
    after(size.width, size.height);
  }
  requestFrame();
}

namespace {

// Every primitive whose rectangle holds the point, outermost first.
void collectUnder(const PrimitivePtr& p, int x, int y, std::vector<PrimitivePtr>& out) {
  // A miss skips the whole subtree, so a child that sticks out of its parent is not found there.
  // Where siblings overlap, the last one ends up at the back of the list, and handleMouse() picks
  // it.
  if (!p || !p->GetRect().Contains(x, y)) return;
  out.push_back(p);
  for (const PrimitivePtr& child : p->GetChildren()) collectUnder(child, x, y, out);
}

constexpr term::ButtonMask kButtons = 0xff;  // wheel steps are not held buttons

}  // namespace

void Application::handleMouse(const term::MouseEvent& raw) {
  PrimitivePtr root;
  MouseFilter capture;
  {
    std::shared_lock lock(mu_);
    root = root_;
    capture = mouse_capture_;
  }
  std::vector<PrimitivePtr> under;
  collectUnder(root, raw.x, raw.y, under);
  PrimitivePtr deepest = under.empty() ? nullptr : under.back();

  term::ButtonMask now = raw.buttons & kButtons, before = last_mouse_buttons_ & kButtons;
  PrimitivePtr target;
  // While a button is held, the widget that got the press keeps getting the events, so a drag that
  // leaves it still reaches it.
  if (before != 0 && last_mouse_target_)
    target = last_mouse_target_;
  else
    target = deepest ? deepest : root;

  unsigned action = 0;
  if (raw.x != last_mouse_x_ || raw.y != last_mouse_y_) action |= kMouseMove;
  if (now & ~before) action |= kMouseDown;
  if (before & ~now) action |= kMouseUp;
  // A click needs the release over the widget that was pressed. Pressing button 1 on A and
  // releasing it over B gives A a kMouseUp but no kMouseClick.
  if ((before & term::kButton1) && now == 0 && deepest && deepest == target) action |= kMouseClick;
  last_mouse_x_ = raw.x;
  last_mouse_y_ = raw.y;
  // Stored before the capture runs, so a press that the capture keeps still counts as held at the
  // next event.
  last_mouse_buttons_ = raw.buttons;
  last_mouse_target_ = target;

  MouseEvent ev{raw, target.get(), this, action,
                [this](PrimitivePtr p) { SetFocus(std::move(p)); }};
  if (capture) {
    std::optional<MouseEvent> passed = capture(ev);
    if (!passed) {
      requestFrame();
      return;
    }
    ev = *passed;
  }
  if (target) {
    // The handler is that of the target chosen above, even if the capture changed the event.
    if (MouseHandlerFn handler = target->MouseHandler()) handler(ev);
  }
  requestFrame();
}

void Application::requestFrame() {
  // Later requests keep the first one's time, from which maybeFrame() measures how long the frame
  // has waited.
  if (frame_wanted_) return;
  frame_wanted_ = true;
  wanted_since_ = clock_->Now();
}

void Application::maybeFrame() {
  if (!frame_wanted_) return;
  clock::TimePoint now = clock_->Now();
  if (last_frame_ && now - *last_frame_ < frame_interval_) {
    // Too soon after the last frame: come back when the interval is over.
    if (frame_timer_ == clock::kNoTimer) {
      std::weak_ptr<Queues> queues = queues_;
      // With an interval of 50 ms and a last frame 20 ms ago, the timer runs 30 ms. Its callback
      // only queues an update, so frame_timer_ changes on the loop thread; the loop then comes
      // back here with the request still set. The weak pointer keeps a late timer from using
      // queues that are gone.
      frame_timer_ = clock_->RunAfter(*last_frame_ + frame_interval_ - now, [this, queues] {
        if (auto q = queues.lock())
          q->PushUpdate([this] { frame_timer_ = clock::kNoTimer; }, false);
      });
    }
    return;
  }
  // Draw once the queued work is done, unless the frame has already waited a whole frame.
  if (!queues_->Empty() && now - wanted_since_ < kFrameInterval) return;
  frame();
}

void Application::frame() {
  // Cleared before drawing, so a request made during the draw leads to another frame.
  frame_wanted_ = false;
  last_frame_ = clock_->Now();
  draw();
}

void Application::draw() {
  // Held until the frame is shown, so widgets and callbacks must not call methods that lock mu_,
  // such as GetFocus(), while drawing.
  std::unique_lock lock(mu_);
  if (!screen_ || !root_) return;
  if (root_fullscreen_) {
    term::Size size = screen_->GetSize();
    root_->SetRect(0, 0, size.width, size.height);
  }
  // A callback that returns true has drawn the frame itself: the widgets are skipped and frames_
  // does not count it.
  if (before_draw_ && before_draw_(*screen_)) {
    screen_->Show();
    return;
  }
  root_->Draw(*screen_);
  if (after_draw_) after_draw_(*screen_);
  screen_->Show();
  frames_.fetch_add(1);
}

}  // namespace quadrel::toolkit
