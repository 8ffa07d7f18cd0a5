/*
 * Runs a server on a loopback port inside the test process and drives it with real ssh clients in
 * terminals. SetUp makes the directory and the key; a test then calls Start before Ssh, which
 * needs the port that Start learns, and waits for text on a screen or in the log. The server's log
 * callback and the test both reach the log under log_mu_.
 */
#pragma once
// The SSH front end's end-to-end fixture: a front end on loopback with the stand-in client,
// its log kept, and OpenSSH's ssh in tmux terminals.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"
#include "pkg/ssh/ssh_server.h"
#include "pkg/ssh/testing/ssh_terminal.h"

namespace quadrel::game::ssh::testing {

using namespace std::chrono_literals;

// A program built with a sanitizer reserves far more address space than any limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

class SSHServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path("sessions"));
    ASSERT_TRUE(term_.MakeKey());
  }
  void TearDown() override {
    // A test that never called Start has no server to stop.
    if (server_) server_->Shutdown("test over");
  }

  void Start(std::function<void(SSHSettings&)> adjust = {},
             const std::string& program = QUADREL_STAND_IN_CLIENT) {
    SSHSettings s;
    s.state_dir = dir_.Path("state");
    s.temp_dir = dir_.Path("sessions");
    s.hangup_grace = 300ms;
    if (kSanitized) s.client_limits.address_space = 0;
    // The callback uses members of this fixture, so it must not run once they are destroyed.
    s.log = [this](std::string line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(std::move(line));
    };
    // Runs after the defaults are set, so a test can replace each of them, the log included.
    if (adjust) adjust(s);
    server_ = std::make_shared<SSHServer>("127.0.0.1:0", program, dir_.Path("game.sock"), s);
    auto opened = server_->Open();
    ASSERT_TRUE(opened.has_value()) << opened.error().What();
    port_ = std::stoi(opened->substr(opened->rfind(':') + 1));
    server_->Host(nullptr);
  }

  std::string Ssh(const std::string& user, bool with_key, const std::string& extra = "") {
    return term_.Ssh(port_, user, with_key, extra);
  }
  void OpenTerminal(const std::string& name, const std::string& ssh, int columns = 100,
                    int rows = 30) {
    term_.Open(name, ssh, columns, rows);
  }
  std::string Screen(const std::string& name) { return term_.Screen(name); }
  bool WaitForScreen(const std::string& name, const std::string& text) {
    return term_.WaitForScreen(name, text);
  }
  void Keys(const std::string& name, const std::string& keys) { term_.Keys(name, keys); }
  std::vector<std::string> SessionDirs() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path("sessions"))) {
      out.push_back(e.path().string());
    }
    return out;
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    std::string out;
    for (const auto& l : log_) out += l + "\n";
    return out;
  }
  bool WaitForLog(const std::string& text) {
    // Log() takes the lock anew for each poll, so the server can add lines in between.
    return WaitUntil([&] { return Log().find(text) != std::string::npos; });
  }

  game::testing::TempDir dir_;
  // Declared after dir_, whose path it is built from; it is also destroyed first, which ends tmux
  // while dir_ still exists.
  SshTerminals term_{dir_.Path("")};
  std::shared_ptr<SSHServer> server_;
  int port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace quadrel::game::ssh::testing
