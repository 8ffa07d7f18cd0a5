// The application on a real terminal screen, over a pseudo-terminal: typed bytes reach the
// focused field, and Ctrl-C ends the loop and gives the terminal back.

#include "toolkit/application.h"

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "toolkit/input_field.h"
#include "toolkit/term/terminal_screen.h"

namespace quadrel::toolkit {
namespace {

TEST(ApplicationPtyTest, TypingIntoAFieldOnARealTerminal) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 40;
  size.ws_row = 10;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);

  // Drain what the screen writes, so that it never blocks on a full pty.
  std::mutex mu;
  std::string output;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[4096];
    while (!done) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      output.append(buf, static_cast<std::size_t>(n));
    }
  });

  auto clock = std::make_shared<clock::ManualClock>();
  Application app(clock, [&]() -> std::expected<std::shared_ptr<term::Screen>, Error> {
    term::TerminalOptions opts;
    opts.in_fd = slave;
    opts.out_fd = slave;
    opts.term = "xterm";
    opts.depth = term::ColorDepth::k16;
    opts.install_signal_handlers = false;
    return std::shared_ptr<term::Screen>(term::NewTerminalScreen(opts));
  });
  auto field = std::make_shared<InputField>();
  field->SetLabel("> ");
  app.SetRoot(field, true);

  // Type only once the screen has the terminal in raw mode.
  std::promise<void> running;
  app.QueueUpdate([&] { running.set_value(); });
  std::expected<void, Error> result;
  std::thread loop([&] { result = app.Run(); });
  running.get_future().wait();
  ASSERT_EQ(write(master, "hi\x03", 3), 3);
  loop.join();
  EXPECT_TRUE(result) << (result ? "" : result.error().What());
  EXPECT_EQ(field->GetText(), "hi");
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ICANON, 0u);  // cooked mode again

  // The drawn field reaches the master in the reader's own time: wait for it before ending
  // the reader, which would otherwise stop with the frame still unread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool drawn = false;
  while (!drawn && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      drawn = output.find("> ") != std::string::npos;
    }
    if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(drawn) << "the field was never drawn";
  done = true;
  close(slave);
  reader.join();
  close(master);
}

}  // namespace
}  // namespace quadrel::toolkit
