/*
 * Pins down the address syntax and the exact wording of each refusal. One table drives
 * SplitHostPort through accepted addresses and mistakes, for listening and for dialling; a second
 * test joins host and port, then splits the result to show that the two functions undo each other.
 * The messages are compared whole, so a change of wording in the implementation must be made here
 * too.
 */
#include "pkg/base/host_port.h"

#include <optional>

#include <gtest/gtest.h>

namespace quadrel {
namespace {

constexpr PortUse kListen = PortUse::kListen;
constexpr PortUse kDial = PortUse::kDial;

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string text;
    PortUse use;
    // Empty when the text must be refused; this alone decides which branch of the loop checks the
    // row, and the error text is ignored when a value is set.
    std::optional<HostPort> want;
    std::string error;  // the whole message, when refused
  };
  // Rows that look alike can take different paths. "localhost:01984" is accepted as 1984 because a
  // leading zero adds nothing to the value, while "[::1]:00" is refused because it comes to 0 and
  // the use is dialling. ":::7" splits at its last colon into "::" and "7", so the advice is
  // "[::]:7", but "::1" has no valid address before its last colon and is advised to add a port.
  const Case cases[] = {
      {"localhost:1984", kDial, HostPort{"localhost", 1984}, ""},
      {"127.0.0.1:6060", kListen, HostPort{"127.0.0.1", 6060}, ""},
      {"example.org:1", kDial, HostPort{"example.org", 1}, ""},
      {"[::1]:1984", kDial, HostPort{"::1", 1984}, ""},
      {"[fe80::1%eth0]:80", kDial, HostPort{"fe80::1%eth0", 80}, ""},
      {"[::]:0", kListen, HostPort{"::", 0}, ""},
      {":1984", kListen, HostPort{"", 1984}, ""},
      {":1984", kDial, HostPort{"", 1984}, ""},
      {"localhost:65535", kListen, HostPort{"localhost", 65535}, ""},
      {"localhost:01984", kDial, HostPort{"localhost", 1984}, ""},
      {"127.0.0.1:0", kListen, HostPort{"127.0.0.1", 0}, ""},
      // The brackets say where the address ends; without them the port is a guess.
      {"::1:1984", kDial, std::nullopt, "IPv6 address without brackets: use [::1]:1984"},
      {"::1:1984", kListen, std::nullopt, "IPv6 address without brackets: use [::1]:1984"},
      {":::7", kListen, std::nullopt, "IPv6 address without brackets: use [::]:7"},
      {"fe80::1%eth0:80", kDial, std::nullopt,
       "IPv6 address without brackets: use [fe80::1%eth0]:80"},
      {"::1", kDial, std::nullopt, "IPv6 address without brackets or port: use [::1]:1984"},
      {"2001:db8::", kDial, std::nullopt,
       "IPv6 address without brackets or port: use [2001:db8::]:1984"},
      {"a:b:80", kDial, std::nullopt,
       "too many colons: an IPv6 address goes in brackets before the port, as in [::1]:1984"},
      {"[::1:1984", kDial, std::nullopt,
       "\"[\" without \"]\": an IPv6 address goes in brackets, as in [::1]:1984"},
      {"[]:80", kListen, std::nullopt,
       "nothing between \"[\" and \"]\": write an address in them, as in [::1]:1984"},
      {"[[::1]]:80", kDial, std::nullopt,
       "misplaced bracket: write one pair around the address, as in [::1]:1984"},
      {"[::1]1984", kDial, std::nullopt, "expected \":\" and a port after \"]\": use [::1]:1984"},
      {"::1]:80", kDial, std::nullopt,
       "misplaced bracket: an IPv6 address goes in brackets before the port, as in [::1]:1984"},
      {"host[1]:80", kDial, std::nullopt,
       "misplaced bracket: an IPv6 address goes in brackets before the port, as in [::1]:1984"},
      // Missing ports, each shown with the host as given.
      {"localhost", kDial, std::nullopt,
       "missing port: write it after a colon, as in localhost:1984"},
      {"localhost:", kListen, std::nullopt,
       "missing port: write it after a colon, as in localhost:1984"},
      {"[::1]", kDial, std::nullopt, "missing port: write it after a colon, as in [::1]:1984"},
      {"[::1]:", kListen, std::nullopt, "missing port: write it after a colon, as in [::1]:1984"},
      {"", kListen, std::nullopt, "missing port: write it after a colon, as in :1984"},
      {":", kDial, std::nullopt, "missing port: write it after a colon, as in :1984"},
      // Ports that are not numbers: no service names, signs or spaces.
      {"localhost:80x", kListen, std::nullopt,
       "port \"80x\" is not a number: use a port from 0 to 65535 (0 picks a free one)"},
      {"localhost:-1", kListen, std::nullopt,
       "port \"-1\" is not a number: use a port from 0 to 65535 (0 picks a free one)"},
      {"localhost:http", kDial, std::nullopt,
       "port \"http\" is not a number: use the server's port, from 1 to 65535"},
      {"localhost:+80", kDial, std::nullopt,
       "port \"+80\" is not a number: use the server's port, from 1 to 65535"},
      {"localhost: 80", kDial, std::nullopt,
       "port \" 80\" is not a number: use the server's port, from 1 to 65535"},
      {"[::1]:80:90", kDial, std::nullopt,
       "port \"80:90\" is not a number: use the server's port, from 1 to 65535"},
      // Out of range, however long the number.
      {"localhost:65536", kListen, std::nullopt, "port 65536 is above 65535, the highest port"},
      {"[::1]:65536", kDial, std::nullopt, "port 65536 is above 65535, the highest port"},
      {"localhost:99999999999999999999999", kDial, std::nullopt,
       "port 99999999999999999999999 is above 65535, the highest port"},
      // Port 0 picks a free port when listening; nothing listens there to be dialled.
      {"localhost:0", kDial, std::nullopt,
       "port 0 cannot be dialled: use the server's port, as in localhost:1984"},
      {"[::1]:00", kDial, std::nullopt,
       "port 0 cannot be dialled: use the server's port, as in [::1]:1984"},
      {":0", kDial, std::nullopt, "port 0 cannot be dialled: use the server's port, as in :1984"},
  };
  for (const auto& c : cases) {
    // The use is part of the trace because some texts appear once for each, such as "::1:1984",
    // and the text alone would not tell which row failed.
    SCOPED_TRACE(c.text + (c.use == kDial ? " (dial)" : " (listen)"));
    auto got = SplitHostPort(c.text, c.use);
    if (c.want) {
      // Must stop the test on failure, since reading the value of a refused result below is
      // undefined. The streamed error is evaluated only when the assertion fails, which is when
      // there is an error to read.
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, *c.want);
    } else {
      // The mirror case: the host and port are streamed only if a value came back, so reading them
      // is valid there.
      ASSERT_FALSE(got.has_value()) << got->host << " " << got->port;
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST(JoinHostPortTest, BracketsAHostWithAColonAndReadsBack) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want;
  };
  // No row may use port 0, as the text is read back for dialling, which refuses it. The empty host
  // and 65535 cover the edges that do survive the round trip.
  const Case cases[] = {
      {"localhost", 1984, "localhost:1984"},
      {"::1", 7, "[::1]:7"},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
      {"", 65535, ":65535"},
  };
  for (const auto& c : cases) {
    // Only a colon brings brackets: "::1" with 7 becomes "[::1]:7", while "localhost" stays bare.
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    auto back = SplitHostPort(c.want, kDial);
    ASSERT_TRUE(back.has_value()) << back.error().What();
    // The brackets must be gone again from the host. The extra parentheses keep the macro from
    // taking the comma inside the braces as the start of another argument.
    EXPECT_EQ(*back, (HostPort{c.host, c.port}));
  }
}

}  // namespace
}  // namespace quadrel
