#include "pkg/ssh/launch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"

namespace quadrel::game::ssh {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(LaunchTest, TerminalNamesComeFromTheListOnly) {
  struct Case {
    std::string requested, want;
  };
  for (const auto& c :
       {Case{"xterm-256color", "xterm-256color"}, Case{"screen", "screen"},
        Case{"tmux-256color", "tmux-256color"}, Case{"linux", "linux"}, Case{"", "xterm-256color"},
        Case{"dumb", "xterm-256color"}, Case{"../../etc/passwd", "xterm-256color"},
        Case{"xterm\n", "xterm-256color"}, Case{"XTERM", "xterm-256color"}}) {
    EXPECT_EQ(TerminalName(c.requested), c.want) << c.requested;
  }
  EXPECT_EQ(ColorTerm("truecolor"), "truecolor");
  EXPECT_EQ(ColorTerm("24bit"), "24bit");
  EXPECT_EQ(ColorTerm("yes"), "");
  EXPECT_EQ(ColorTerm("truecolor; rm -rf /"), "");
}

TEST(LaunchTest, DialAddressIsOneTheClientCanReach) {
  struct Case {
    std::string listen, want;
  };
  const std::string cwd = std::filesystem::current_path().string();
  for (const auto& c :
       {Case{":1984", "127.0.0.1:1984"}, Case{"0.0.0.0:7", "127.0.0.1:7"},
        Case{"[::]:7", "[::1]:7"}, Case{"[fe80::1]:7", "[fe80::1]:7"},
        Case{"example.org", "example.org:1984"}, Case{"10.1.2.3:99", "10.1.2.3:99"},
        Case{"/run/q.sock", "/run/q.sock"}, Case{"run/q.sock", cwd + "/run/q.sock"}}) {
    auto got = DialAddress(c.listen);
    ASSERT_TRUE(got.has_value()) << c.listen << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.listen;
  }
}

// A listen address the clients could not dial is refused with the reason, not handed on.
TEST(LaunchTest, DialAddressRefusesWhatNoClientCouldDial) {
  struct Case {
    std::string listen, message;
  };
  for (const auto& c : {Case{"::1:1984", "IPv6 address without brackets: use [::1]:1984"},
                        Case{":0", "port 0 cannot be dialled: use the server's port, as in :1984"},
                        Case{"localhost:65536", "port 65536 is above 65535, the highest port"}}) {
    auto got = DialAddress(c.listen);
    ASSERT_FALSE(got.has_value()) << c.listen;
    EXPECT_EQ(got.error().What(), c.message);
  }
}

TEST(LaunchTest, FindsTheClientBesideTheServerThenOnThePath) {
  testing::TempDir dir;
  auto make = [&](const std::string& rel, bool executable) {
    std::filesystem::create_directories(std::filesystem::path(dir.Path(rel)).parent_path());
    std::ofstream(dir.Path(rel)) << "#!/bin/sh\n";
    ::chmod(dir.Path(rel).c_str(), executable ? 0755 : 0644);
  };
  make("bin/quadrel-server", true);
  make("path1/quadrel", false);  // not executable: skipped
  make("path2/quadrel", true);
  const std::string path = dir.Path("none") + "::" + dir.Path("path1") + ":" + dir.Path("path2");
  EXPECT_EQ(FindClientProgram("/opt/q", dir.Path("bin/quadrel-server"), path), "/opt/q");
  EXPECT_EQ(FindClientProgram("", dir.Path("bin/quadrel-server"), path), dir.Path("path2/quadrel"));
  make("bin/quadrel", true);
  EXPECT_EQ(FindClientProgram("", dir.Path("bin/quadrel-server"), path), dir.Path("bin/quadrel"));
  EXPECT_EQ(FindClientProgram("", dir.Path("elsewhere/x"), dir.Path("none")), "");
}

// Each client starts in a directory of its own: a program given as a relative path or a bare
// name must not be looked for there.
TEST(LaunchTest, AConfiguredProgramBecomesAnAbsolutePath) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("bin"));
  std::ofstream(dir.Path("bin/quadrel")) << "#!/bin/sh\n";
  ::chmod(dir.Path("bin/quadrel").c_str(), 0755);
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string configured, path_list, want;
  };
  for (const auto& c : {
           Case{"quadrel/quadrel", "", cwd + "/quadrel/quadrel"},
           Case{"./q", "", cwd + "/q"},
           Case{"../x/../q", "", std::filesystem::path(cwd).parent_path().string() + "/q"},
           Case{"quadrel", "rel:" + dir.Path("bin"), dir.Path("bin/quadrel")},
           Case{"quadrel", "rel:" + dir.Path("none"), ""},
           Case{"/abs/q", "", "/abs/q"},
       }) {
    EXPECT_EQ(FindClientProgram(c.configured, "", c.path_list), c.want) << c.configured;
  }
}

TEST(LaunchTest, ArgumentsAndEnvironmentAreFixed) {
  ClientLaunch l;
  l.program = "/usr/bin/quadrel";
  l.dial_address = "127.0.0.1:1984";
  l.nickname = "-bob";
  l.config_path = "/s/players/ab.yaml";
  l.term = "screen";
  l.directory = "/tmp/quadrel-ssh-1";
  l.path = "/usr/bin:/bin";
  EXPECT_THAT(ClientArguments(l), ElementsAre("/usr/bin/quadrel", "--server=127.0.0.1:1984",
                                              "--nick=-bob", "--config=/s/players/ab.yaml"));
  EXPECT_THAT(ClientEnvironment(l),
              UnorderedElementsAre("TERM=screen", "PATH=/usr/bin:/bin", "TMPDIR=/tmp/quadrel-ssh-1",
                                   "LANG=C.UTF-8"));
  l.colorterm = "truecolor";
  l.home = "/home/q";
  EXPECT_THAT(ClientEnvironment(l),
              UnorderedElementsAre("TERM=screen", "PATH=/usr/bin:/bin", "TMPDIR=/tmp/quadrel-ssh-1",
                                   "LANG=C.UTF-8", "COLORTERM=truecolor", "HOME=/home/q"));
  EXPECT_EQ(PlayerConfigName(std::string("\x00\x01\xfe\xff", 4)), "0001feff.yaml");
  // No nickname: the client takes the name saved in its configuration.
  l.nickname.clear();
  EXPECT_THAT(ClientArguments(l), ElementsAre("/usr/bin/quadrel", "--server=127.0.0.1:1984",
                                              "--config=/s/players/ab.yaml"));
  // The user "watch": the list opens to watch a game.
  l.watch = true;
  EXPECT_THAT(ClientArguments(l), ElementsAre("/usr/bin/quadrel", "--server=127.0.0.1:1984",
                                              "--config=/s/players/ab.yaml", "--watch"));
}

}  // namespace
}  // namespace quadrel::game::ssh
