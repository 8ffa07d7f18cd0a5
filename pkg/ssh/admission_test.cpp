#include "pkg/ssh/admission.h"

#include <vector>

#include <gtest/gtest.h>

namespace quadrel::game::ssh {
namespace {

using Kind = Admission::Kind;

Admission::Limits Limits(int sessions, int sessions_per, int handshakes, int handshakes_per) {
  return {.max_sessions = sessions,
          .sessions_per_source = sessions_per,
          .max_handshakes = handshakes,
          .handshakes_per_source = handshakes_per};
}

TEST(AdmissionTest, HandshakesAreCountedApartAndNeverHoldAPlayersPlace) {
  Admission a(Limits(/*sessions=*/2, 2, /*handshakes=*/4, /*per source=*/2));
  // Silent connections from one address: two handshakes, the third is dropped at once.
  auto s1 = a.Arrive("10.0.0.1");
  auto s2 = a.Arrive("10.0.0.1");
  EXPECT_EQ(s1.kind, Kind::kHandshake);
  EXPECT_EQ(s2.kind, Kind::kHandshake);
  EXPECT_EQ(a.Arrive("10.0.0.1").kind, Kind::kDropped);
  // They hold no session: two players from elsewhere still play.
  auto p1 = a.Arrive("10.0.0.2");
  ASSERT_EQ(p1.kind, Kind::kHandshake);
  EXPECT_EQ(a.Handshakes(), 3);
  EXPECT_EQ(a.Admit(p1), "");
  EXPECT_EQ(p1.kind, Kind::kSession);
  EXPECT_EQ(a.Handshakes(), 2);
  auto p2 = a.Arrive("10.0.0.3");
  ASSERT_EQ(p2.kind, Kind::kHandshake);
  EXPECT_EQ(a.Admit(p2), "");
  EXPECT_EQ(a.Sessions(), 2);
  // A full server tells a finished handshake why; it keeps its handshake place till it goes.
  a.Leave(s1);
  auto p3 = a.Arrive("10.0.0.4");
  ASSERT_EQ(p3.kind, Kind::kHandshake);
  EXPECT_EQ(a.Admit(p3), "quadrel: the server is full (2 players over SSH), try again later");
  EXPECT_EQ(p3.kind, Kind::kHandshake);
  EXPECT_EQ(a.Handshakes(), 2);
  a.Leave(p3);
  a.Leave(s2);
  EXPECT_EQ(a.Handshakes(), 0);
  // A place given back can be taken again.
  a.Leave(p1);
  auto p4 = a.Arrive("10.0.0.1");
  EXPECT_EQ(a.Admit(p4), "");
  EXPECT_EQ(a.Sessions(), 2);
}

// Silent connections from a few sources fill the handshake pool; a newcomer from elsewhere
// still gets in, in the place of the oldest handshake of the source holding the most.
TEST(AdmissionTest, ANewcomerTakesThePlaceOfTheSourceHoldingTheMost) {
  Admission a(Limits(10, 10, /*handshakes=*/4, /*per source=*/3));
  std::vector<Admission::Ticket> held;
  for (const char* address : {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"}) {
    held.push_back(a.Arrive(address));
    ASSERT_EQ(held.back().kind, Kind::kHandshake);
    EXPECT_EQ(held.back().evicted, 0u);
  }
  // The pool is full: 10.0.0.1 holds 3, the newcomer none.
  auto newcomer = a.Arrive("10.0.0.3");
  ASSERT_EQ(newcomer.kind, Kind::kHandshake);
  EXPECT_EQ(newcomer.evicted, held[0].id) << "the oldest of the largest source";
  EXPECT_EQ(a.Handshakes(), 4);
  // The one whose place was taken is told so, and its going changes nothing.
  EXPECT_EQ(a.Admit(held[0]), "quadrel: the server is busy, try again");
  a.Leave(held[0]);
  EXPECT_EQ(a.Handshakes(), 4);
  // Now 10.0.0.1 holds 2, the others 1 each: another newcomer takes one of 10.0.0.1's...
  auto second = a.Arrive("10.0.0.4");
  ASSERT_EQ(second.kind, Kind::kHandshake);
  EXPECT_EQ(second.evicted, held[1].id);
  // ...but with every source at 1, a source at 1 cannot push out another.
  auto third = a.Arrive("10.0.0.2");
  EXPECT_EQ(third.kind, Kind::kDropped);
  EXPECT_EQ(third.evicted, 0u);
  auto fresh = a.Arrive("10.0.0.5");
  EXPECT_EQ(fresh.kind, Kind::kDropped) << "no source holds two more than a new one";
  // The newcomer finishes its handshake and plays.
  EXPECT_EQ(a.Admit(newcomer), "");
  EXPECT_EQ(a.Sessions(), 1);
  EXPECT_EQ(a.Handshakes(), 3);
}

TEST(AdmissionTest, SessionsPerSourceAreLimited) {
  Admission a(Limits(10, /*sessions per source=*/1, 10, 10));
  auto first = a.Arrive("10.0.0.1");
  EXPECT_EQ(a.Admit(first), "");
  auto second = a.Arrive("10.0.0.1");
  EXPECT_EQ(a.Admit(second), "quadrel: too many sessions from your address (at most 1)");
  a.Leave(second);
  a.Leave(first);
  auto again = a.Arrive("10.0.0.1");
  EXPECT_EQ(a.Admit(again), "");
}

// One subscriber usually has a whole /64: its addresses count as one source.
TEST(AdmissionTest, AnIPv6NetworkCountsAsOneSource) {
  Admission a(Limits(10, 1, 10, 2));
  auto first = a.Arrive("2001:db8:1:2::10");
  EXPECT_EQ(a.Admit(first), "");
  auto second = a.Arrive("2001:db8:1:2:ffff:1:2:3");
  ASSERT_EQ(second.kind, Kind::kHandshake);
  EXPECT_EQ(a.Admit(second), "quadrel: too many sessions from your address (at most 1)");
  EXPECT_EQ(a.Arrive("2001:db8:1:2::99").kind, Kind::kHandshake);
  EXPECT_EQ(a.Arrive("2001:db8:1:2::98").kind, Kind::kDropped) << "handshakes per /64";
  auto other = a.Arrive("2001:db8:1:3::10");
  EXPECT_EQ(a.Admit(other), "") << "the next /64 is another source";
}

TEST(AdmissionTest, SourcesOfAddresses) {
  struct Case {
    std::string peer, address, source;
  };
  for (const auto& c : {
           Case{"10.0.0.1", "10.0.0.1", "10.0.0.1"},
           Case{"::ffff:10.0.0.1", "10.0.0.1", "10.0.0.1"},
           Case{"::1", "::1", "::/64"},
           Case{"2001:db8:aa:bb:1:2:3:4", "2001:db8:aa:bb:1:2:3:4", "2001:db8:aa:bb::/64"},
           Case{"2001:DB8::1", "2001:DB8::1", "2001:db8::/64"},
           Case{"fe80::1%eth0", "fe80::1", "fe80::/64"},
           Case{"::ffff:abcd", "::ffff:abcd", "::/64"},
           Case{"unknown", "unknown", "unknown"},
       }) {
    EXPECT_EQ(SourceAddress(c.peer), c.address) << c.peer;
    EXPECT_EQ(AddressSource(SourceAddress(c.peer)), c.source) << c.peer;
  }
}

}  // namespace
}  // namespace quadrel::game::ssh
