/*
 * Runs a table of texts through the address rule and compares network and address together.
 */
#include "pkg/wire/address.h"

#include <gtest/gtest.h>

namespace quadrel::game {
namespace {

TEST(NetworkAndAddress, PathsHostsAndDefaultPort) {
  // The empty text reaches the last branch and becomes ":1984", while "[::1]:7" is kept because it
  // holds a colon already.
  const std::pair<std::string, NetworkAddress> cases[] = {
      {"localhost", {"tcp", "localhost:1984"}},
      {"", {"tcp", ":1984"}},
      {"example.org:4000", {"tcp", "example.org:4000"}},
      {":1984", {"tcp", ":1984"}},
      {"[::1]:7", {"tcp", "[::1]:7"}},
      {"/tmp/quadrel123/quadrel.sock", {"unix", "/tmp/quadrel123/quadrel.sock"}},
      {"relative/x.sock", {"unix", "relative/x.sock"}},
      {"C:\\Users\\me\\quadrel.sock", {"unix", "C:\\Users\\me\\quadrel.sock"}},
      {"host:1/with-slash", {"unix", "host:1/with-slash"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NetworkAndAddress(text), want) << text;
}

}  // namespace
}  // namespace quadrel::game
