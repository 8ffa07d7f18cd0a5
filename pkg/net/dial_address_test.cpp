/*
 * Checks what becomes of an address given to the dialling calls: malformed ones come back as an
 * error with an exact message, and one with no host reaches a local listener. The refusals run on
 * the test's own thread, with a polled io_context and a manual clock. The successful dial uses a
 * real clock and a second thread that runs the io_context while the test waits in Connect.
 */
#include "pkg/net/conn.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/clock/asio_clock.h"
#include "pkg/clock/manual_clock.h"

namespace quadrel::game {
namespace {

namespace asio = boost::asio;

// A malformed address is refused before anything is resolved or dialled, and not tried
// again: the first report is the last, with no time gone by.
TEST(DialAddressTest, MalformedAddressesFailAtOnceWithTheReason) {
  struct Case {
    std::string address, message;
  };
  const Case cases[] = {
      {"::1:1984", "failed to connect to ::1:1984: IPv6 address without brackets: use [::1]:1984"},
      {"localhost:0",
       "failed to connect to localhost:0: port 0 cannot be dialled: use the server's port, as "
       "in localhost:1984"},
      {"localhost:65536",
       "failed to connect to localhost:65536: port 65536 is above 65535, the highest port"},
      {"localhost:http",
       "failed to connect to localhost:http: port \"http\" is not a number: use the server's "
       "port, from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    asio::io_context io;
    auto clock = std::make_shared<clock::ManualClock>();
    std::optional<ConnectResult> result;
    AsyncConnect(io, clock, c.address, [&](ConnectResult r) { result = std::move(r); });
    EXPECT_EQ(io.poll(), 0u) << "nothing was resolved or dialled";
    clock->RunDue();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().What(), c.message);
  }
}

// An empty host dials this machine.
TEST(DialAddressTest, EmptyHostDialsThisMachine) {
  asio::io_context io;
  // Port 0 has the kernel pick a free port, read back below. No accept is needed: the kernel
  // completes the handshake for a listening socket by itself.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  // Without this guard, run could return for lack of work before Connect has queued any.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto conn =
      Connect(io, clock::NewAsioClock(io), ":" + std::to_string(acceptor.local_endpoint().port()));
  EXPECT_TRUE(conn.has_value()) << conn.error().What();
  if (conn) (*conn)->Close();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace quadrel::game
