#include "pkg/ssh/admission.h"

#include <gtest/gtest.h>

namespace quadrel::game::ssh {
namespace {

using Kind = Admission::Kind;

TEST(AdmissionTest, LimitsSessionsInAllAndPerAddress) {
  Admission a(/*max_sessions=*/3, /*max_per_address=*/2, /*max_refusals=*/1);
  auto a1 = a.Enter("10.0.0.1");
  auto a2 = a.Enter("10.0.0.1");
  auto a3 = a.Enter("10.0.0.1");
  EXPECT_EQ(a1.kind, Kind::kAdmitted);
  EXPECT_EQ(a2.kind, Kind::kAdmitted);
  EXPECT_EQ(a3.kind, Kind::kRefused);
  EXPECT_EQ(a3.reason, "quadrel: too many sessions from your address (at most 2)");
  // Only one refusal is told at a time; more are dropped.
  EXPECT_EQ(a.Enter("10.0.0.1").kind, Kind::kDropped);
  auto b1 = a.Enter("10.0.0.2");
  EXPECT_EQ(b1.kind, Kind::kAdmitted);
  EXPECT_EQ(a.Sessions(), 3);
  a.Leave(a3);
  auto full = a.Enter("10.0.0.3");
  EXPECT_EQ(full.kind, Kind::kRefused);
  EXPECT_EQ(full.reason, "quadrel: the server is full (3 players over SSH), try again later");
  a.Leave(full);
  // A place given back can be taken again, by the same address too.
  a.Leave(a1);
  EXPECT_EQ(a.Sessions(), 2);
  auto again = a.Enter("10.0.0.1");
  EXPECT_EQ(again.kind, Kind::kAdmitted);
  EXPECT_EQ(a.Enter("10.0.0.1").kind, Kind::kRefused);
}

TEST(AdmissionTest, MappedAddressesCountAsTheirIPv4Address) {
  EXPECT_EQ(SourceAddress("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(SourceAddress("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(SourceAddress("::1"), "::1");
  EXPECT_EQ(SourceAddress("::ffff:abcd"), "::ffff:abcd");
}

}  // namespace
}  // namespace quadrel::game::ssh
