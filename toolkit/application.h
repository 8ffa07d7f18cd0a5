#pragma once
// The application: owns the screen, runs the event loop on its own thread, passes keys through
// the input capture to the focused widget, routes mouse events, throttles resizes and redraws.
//
// Threads: Run and everything it calls (handlers, draws, queued functions) run on the thread
// that called Run; a poller thread only reads terminal events. Other threads change widgets
// only through QueueUpdate / QueueUpdateDraw.
//
// Frames. Handlers, queued updates and Draw only ask for a frame; the loop draws and flushes
// once when it has nothing else queued (or a frame has waited a whole interval), and never
// more often than once per frame interval (1/60 s unless set). However many updates and
// draw requests arrive between two frames, they give one draw and one flush, and nothing is
// drawn while nobody asks.
//
// Tests and embedders can drive the loop on their own thread instead of Run: Start, then
// PostEvent and Pump; nothing runs except inside those calls, so every step is deterministic.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "toolkit/primitive.h"
#include "toolkit/term/screen.h"

namespace quadrel::toolkit {

class Application {
 public:
  using ScreenFactory = std::function<std::expected<std::shared_ptr<term::Screen>, Error>()>;

  // Resizes closer together than this are coalesced into one, handled this long after the last.
  static constexpr clock::Duration kResizeThrottle = std::chrono::milliseconds(200);
  // Capacity of the event and the update queue.
  static constexpr std::size_t kQueueSize = 100;
  // Shortest time between two frames unless SetFrameInterval changes it.
  static constexpr clock::Duration kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

  // factory makes the screen when Run or Start finds none set with SetScreen.
  Application(std::shared_ptr<clock::Clock> clock, ScreenFactory factory = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Application& EnableMouse();
  Application& SetInputCapture(KeyFilter filter);
  Application& SetMouseCapture(MouseFilter filter);
  Application& SetAfterResizeFunc(std::function<void(int width, int height)> fn);
  // Returning true skips drawing the root (the screen is still shown).
  Application& SetBeforeDrawFunc(std::function<bool(term::Screen&)> fn);
  Application& SetAfterDrawFunc(std::function<void(term::Screen&)> fn);
  // Shortest time between two frames; 0 draws at the end of every batch of work. Call before
  // Run or Start.
  Application& SetFrameInterval(clock::Duration d);
  // The screen to use instead of one from the factory; call before Run or Start.
  Application& SetScreen(std::shared_ptr<term::Screen> screen);

  // Makes p the drawn primitive (resized to the whole screen before each draw when
  // fullscreen) and gives it the focus.
  Application& SetRoot(PrimitivePtr p, bool fullscreen);
  // Blurs the current focus and focuses p (nullptr: nothing has the focus). p may pass the
  // focus on to one of its children.
  Application& SetFocus(PrimitivePtr p);
  PrimitivePtr GetFocus() const;
  PrimitivePtr GetRoot() const;
  // The screen while running, else nullptr.
  std::shared_ptr<term::Screen> GetScreen() const;

  // Runs fn on the application's thread. Waits while the queue is full, except on the
  // application's own thread, which never waits for itself. Dropped once the loop has ended.
  void QueueUpdate(std::function<void()> fn);
  // Runs fn on the application's thread and never waits: for callers that must not block
  // (they hold locks) and keep at most a few updates outstanding on their own.
  void PostUpdate(std::function<void()> fn);
  // As QueueUpdate, then asks for a frame.
  void QueueUpdateDraw(std::function<void()> fn);
  // Asks for a frame. Any thread; never waits.
  void Draw();
  // Frames drawn so far (each one draw and one flush).
  std::uint64_t Frames() const { return frames_.load(); }

  // Runs the loop until Stop (or until the terminal goes away). Fails only when the screen
  // cannot be created or initialised.
  std::expected<void, Error> Run();
  // Finalises the screen (restoring the terminal), which ends the loop. Harmless when stopped.
  void Stop();

  // Loop steps on the caller's thread (instead of Run): Start creates and initialises the
  // screen and draws once; PostEvent queues a terminal event as the poller would; Pump handles
  // everything queued without waiting, and gives false once the loop has ended.
  std::expected<void, Error> Start();
  void PostEvent(const term::Event& ev);
  bool Pump();

 private:
  // One entry of the event or update queue; no event and no function is the end marker.
  struct Item {
    std::uint64_t seq = 0;
    std::optional<term::Event> event;
    std::function<void()> update;
  };
  class Queues;

  std::expected<void, Error> initScreen();
  void handle(Item& item);
  void handleKey(const term::KeyEvent& ev);
  void handleResize(const term::ResizeEvent& ev);
  void handleMouse(const term::MouseEvent& ev);
  void handlePaste(const term::PasteEvent& ev);
  void draw();
  // Loop thread: a frame is wanted; maybeFrame draws it when it is due.
  void requestFrame();
  void maybeFrame();
  void frame();
  void poll();
  void finish();
  bool onLoopThread() const;

  std::shared_ptr<clock::Clock> clock_;
  ScreenFactory factory_;
  std::shared_ptr<Queues> queues_;  // shared with the frame timer, which may outlive us

  mutable std::shared_mutex mu_;  // guards the fields below
  std::shared_ptr<term::Screen> screen_;
  PrimitivePtr focus_;
  PrimitivePtr root_;
  bool root_fullscreen_ = false;
  bool enable_mouse_ = false;
  bool stopped_ = false;  // Stop was called since Start
  KeyFilter input_capture_;
  MouseFilter mouse_capture_;
  std::function<void(int, int)> after_resize_;
  std::function<bool(term::Screen&)> before_draw_;
  std::function<void(term::Screen&)> after_draw_;

  // Touched only on the loop thread.
  std::optional<clock::TimePoint> last_resize_;
  clock::TimerId throttle_resize_ = clock::kNoTimer;
  int last_mouse_x_ = -1, last_mouse_y_ = -1;
  term::ButtonMask last_mouse_buttons_ = 0;
  PrimitivePtr last_mouse_target_;

  // Frames. frame_interval_ is set before the loop starts; the rest is loop-thread only
  // except the atomics.
  clock::Duration frame_interval_ = kFrameInterval;
  bool frame_wanted_ = false;
  clock::TimePoint wanted_since_{};
  std::optional<clock::TimePoint> last_frame_;
  clock::TimerId frame_timer_ = clock::kNoTimer;
  std::atomic<bool> wake_posted_{false};  // a Draw from another thread is on its way
  std::atomic<std::uint64_t> frames_{0};

  std::atomic<std::thread::id> loop_thread_{};
  std::thread poller_;
};

}  // namespace quadrel::toolkit
