#include "cmd/quadrel/join_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quadrel/config.h"
#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;

struct JoinAddressFixture : TitleFixture {
  JoinAddressForm& Form() { return *gui->join_address; }
  // From the title menu: Play, then Join by IP.
  void OpenForm() {
    Press(kEnter);
    Press({kTab, kTab, kEnter});
    ASSERT_EQ(gui->title.current, screenJoinAddress);
  }
  void Type(const std::string& text) {
    Form().AddressField()->SetText("");
    for (char32_t c : std::u32string(text.begin(), text.end())) Press(Rune(c));
  }
};

// The field starts with the current server; Down and Up walk the field, the remembered
// servers there are (no empty slot), Cancel and Connect.
TEST_F(JoinAddressFixture, ItemsAreTheFieldTheRememberedServersAndTheButtons) {
  state.SetServerAddress("localhost:1984");
  state.Config()->Servers = {"a.example:1984", "/run/q.sock"};
  OpenForm();
  EXPECT_EQ(Form().AddressField()->GetText(), "localhost:1984");
  EXPECT_EQ(Focus(), Form().AddressField());
  EXPECT_EQ(Form().Recent(0)->GetLabel(), "a.example:1984");
  EXPECT_EQ(Form().Recent(1)->GetLabel(), "/run/q.sock");
  EXPECT_EQ(Form().Recent(2)->GetLabel(), "");
  const std::vector<std::pair<KeyEvent, int>> steps = {
      {kDown, 1},
      {kDown, 2},
      {kDown, JoinAddressForm::kCancelItem},  // the empty slots are skipped
      {kTab, JoinAddressForm::kConnectItem},
      {kDown, JoinAddressForm::kConnectItem},
      {kUp, JoinAddressForm::kCancelItem},
      {kBacktab, 2},
      {kUp, 1},
      {kUp, 0},
      {kUp, 0},
  };
  for (const auto& [key, item] : steps) {
    Press(key);
    EXPECT_EQ(gui->title.selected, item);
  }
  EXPECT_EQ(Focus(), Form().AddressField());
  Press({kDown, kDown});
  EXPECT_EQ(Focus(), Form().Recent(1));
  Press(kEnter);  // a remembered server: its game list
  EXPECT_EQ(gui->title.current, screenGames);
  EXPECT_EQ(state.ServerAddress(), "/run/q.sock");
  EXPECT_EQ(gui->game_list->ServerLine()->GetText(), ServerLineText("/run/q.sock"));
}

// Connect checks the address by the client's rules: a bad one is explained on the form and
// nothing changes; a good one (any of the three forms) opens that server's game list.
TEST_F(JoinAddressFixture, ConnectChecksTheAddressFirst) {
  state.SetServerAddress("localhost:1984");
  const struct {
    std::string typed;
    std::string status;  // empty: accepted, the list of this server opens
    std::string server;
  } cases[] = {
      {"", "Type an address first", ""},
      {"   ", "Type an address first", ""},
      {"::1:1984", "IPv6 address without brackets: use [::1]:1984", ""},
      {"host:0", "port 0 cannot be dialled: use the server's port, as in host:1984", ""},
      {"  example.org  ", "", "example.org"},
      {"[2001:db8::1]:1985", "", "[2001:db8::1]:1985"},
      {"/tmp/quadrel.sock", "", "/tmp/quadrel.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    OpenForm();
    Type(c.typed);
    Press(kEnter);  // Enter in the field connects
    if (c.status.empty()) {
      EXPECT_EQ(gui->title.current, screenGames);
      EXPECT_EQ(state.ServerAddress(), c.server);
      state.SetServerAddress("localhost:1984");
    } else {
      EXPECT_EQ(gui->title.current, screenJoinAddress);
      EXPECT_EQ(Form().StatusLine()->GetText(), c.status);
      EXPECT_EQ(state.ServerAddress(), "localhost:1984");
      Press(kEsc);  // back to the game list
      EXPECT_EQ(gui->title.current, screenGames);
    }
    Press(kEsc);
    EXPECT_EQ(gui->title.current, screenTitle);
  }
  // Cancel changes nothing either.
  OpenForm();
  Type("elsewhere:1");
  Press(kDown);  // no remembered servers: Cancel
  EXPECT_EQ(gui->title.selected, JoinAddressForm::kCancelItem);
  Press(kEnter);
  EXPECT_EQ(gui->title.current, screenGames);
  EXPECT_EQ(state.ServerAddress(), "localhost:1984");
  EXPECT_TRUE(Joins().empty());
}

}  // namespace
}  // namespace quadrel::client
