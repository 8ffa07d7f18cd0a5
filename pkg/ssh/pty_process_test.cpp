/*
 * Runs real shell scripts through PtyProcess and judges them by what they print on the terminal
 * and by their wait status. A test spawns a script, waits with ReadUntil for a word that shows how
 * far it has come, then acts on it by writing to the master, resizing or hanging up. Waiting for
 * that word first matters: a signal sent earlier could arrive before the script has set its traps.
 */
#include "pkg/ssh/pty_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quadrel::game::ssh {
namespace {

using namespace std::chrono_literals;

// Reads the terminal until text has appeared (bounded); gives everything read.
std::string ReadUntil(PtyProcess& p, const std::string& text) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The search covers all the output of this call, so a text split over two reads is still found.
  // What an earlier call has read is not seen again.
  while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{p.Master(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(p.Master(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    // The master is non-blocking, so EAGAIN only means nothing is there yet. Other errors end the
    // loop, such as the EIO Linux gives once no process has the terminal open.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  return out;
}

SpawnSpec Shell(const std::string& script) {
  SpawnSpec s;
  s.argv = {"/bin/sh", "-c", script};
  // This is the script's whole environment, so PATH must be here for stty, ps and sleep to be
  // found.
  s.env = {"TERM=vt100", "PATH=/usr/bin:/bin"};
  s.directory = "/";
  s.size = {91, 17};
  return s;
}

TEST(PtyProcessTest, RunsOnItsOwnTerminalWithItsSizeAndGivesItsStatus) {
  auto p = PtyProcess::Spawn(
      Shell("stty size; echo \"term=$TERM dir=$(pwd)\"; tty -s && echo tty; "
            "[ \"$(ps -o sid= -p $$)\" -eq $$ ] && echo leader; read x; echo got-$x; exit 4"));
  ASSERT_TRUE(p.has_value()) << p.error().What();
  auto out = ReadUntil(**p, "leader");
  EXPECT_NE(out.find("17 91"), std::string::npos) << out;
  EXPECT_NE(out.find("term=vt100 dir=/"), std::string::npos) << out;
  EXPECT_NE(out.find("tty"), std::string::npos) << out;
  ASSERT_NE(out.find("leader"), std::string::npos) << out;
  ASSERT_EQ(::write((*p)->Master(), "hi\n", 3), 3);
  // The terminal itself echoes "hi"; only "got-hi" shows that the script read the line.
  EXPECT_NE(ReadUntil(**p, "got-hi").find("got-hi"), std::string::npos);
  pollfd ended{(*p)->PidFd(), POLLIN, 0};
  // HangUp sends SIGHUP at once, which could kill the shell before its exit 4; waiting on the
  // pidfd first keeps the status its own.
  ASSERT_EQ(::poll(&ended, 1, 20000), 1) << "the program ends by itself";
  int status = (*p)->HangUp(5s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(PtyProcessTest, ResizeReachesTheProgram) {
  // The shell runs a trap only between commands, so the sleeps are short.
  auto p =
      PtyProcess::Spawn(Shell("trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(ReadUntil(**p, "ready").find("ready"), std::string::npos);
  (*p)->Resize({120, 40});
  EXPECT_NE(ReadUntil(**p, "40 120").find("40 120"), std::string::npos);
}

TEST(PtyProcessTest, HangUpEndsTheWholeGroupEvenWhenItIgnoresHangUps) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // sleep inherits the ignored SIGHUP and loses its parent when the subshell ends. This process,
  // as subreaper, adopts it, which lets HangUp reap it too.
  auto p = PtyProcess::Spawn(
      Shell("trap '' HUP; (sleep 1000 &); echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(ReadUntil(**p, "ready").find("ready"), std::string::npos);
  pid_t group = (*p)->Pid();
  int status = (*p)->HangUp(200ms);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Signal 0 only asks whether the group exists. Unreaped members would still count, so ESRCH
  // means all were reaped.
  EXPECT_EQ(::kill(-group, 0), -1) << "a process of the group is left";
  EXPECT_EQ(errno, ESRCH);
}

// What a client may take of the machine is fixed before it reads a byte of input.
TEST(PtyProcessTest, TheProgramRunsWithinItsLimits) {
  SpawnSpec s = Shell(
      "echo \"as=$(ulimit -v) cpu=$(ulimit -t)/$(ulimit -Ht) files=$(ulimit -n) "
      "core=$(ulimit -c)\"; echo done");
  // 512 MiB is 524288 KiB; the hard CPU limit is the soft one plus 5 seconds of grace, hence
  // 60/65.
  s.limits = {.address_space = 512ull << 20, .cpu_seconds = 60, .open_files = 64};
  auto p = PtyProcess::Spawn(s);
  ASSERT_TRUE(p.has_value()) << p.error().What();
  auto out = ReadUntil(**p, "done");
  // ulimit -v counts KiB.
  EXPECT_NE(out.find("as=524288 cpu=60/65 files=64 core=0"), std::string::npos) << out;
  // A program that asks for more memory than its address space is refused it.
  s = Shell(
      "dd if=/dev/zero of=/dev/null bs=400M count=1 2>/dev/null && echo got || echo refused;"
      " echo done");
  // Less than the 400 MB block dd must allocate.
  s.limits.address_space = 256ull << 20;
  p = PtyProcess::Spawn(s);
  ASSERT_TRUE(p.has_value());
  out = ReadUntil(**p, "done");
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
}

TEST(PtyProcessTest, TerminalSizesAreBroughtIntoWhatRealScreensHave) {
  struct Case {
    long long columns, rows;
    PtySize want;
  };
  // Each dimension is judged alone: -5x40 keeps its 40 rows. 1LL << 40 would turn into 0 if it
  // were cut to an int before the clamp.
  for (const auto& c :
       {Case{100, 30, {100, 30}}, Case{0, 0, {80, 24}}, Case{-5, 40, {80, 40}},
        Case{9999, 9999, {500, 200}}, Case{3000, 3000, {500, 200}}, Case{500, 200, {500, 200}},
        Case{501, 201, {500, 200}}, Case{1LL << 40, 1, {500, 1}}}) {
    EXPECT_EQ(ClampSize(c.columns, c.rows), c.want) << c.columns << "x" << c.rows;
  }
}

TEST(PtyProcessTest, AProgramThatCannotStartIsAnError) {
  SpawnSpec s = Shell("");
  s.argv = {"/nonexistent/quadrel"};
  auto p = PtyProcess::Spawn(s);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().What(), "failed to start /nonexistent/quadrel: No such file or directory");
}

}  // namespace
}  // namespace quadrel::game::ssh
