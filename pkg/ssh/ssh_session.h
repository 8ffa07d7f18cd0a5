#pragma once
// One SSH connection of the front end, from its key exchange to its end, on a thread of its
// own (libssh's event loop), so that nothing of it runs on the game server's io threads.
// It takes a player with a pty and a shell to the client program on a new pty and bridges
// bytes both ways; everything else a peer asks for is refused.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/log/log.h"
#include "pkg/ssh/admission.h"
#include "pkg/ssh/pty_process.h"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_key_struct;

namespace quadrel::game::ssh {

struct SessionConfig {
  std::string client_program;
  std::string dial_address;  // what the client's --server gets
  std::string players_dir;   // configurations of players known by their key
  std::string temp_dir;      // where each session's own directory is made
  std::string path;          // PATH handed to the client
  std::string home;          // HOME handed to the client (may be empty)
  LogSink log;
  // How long a hung-up client has to end before it is killed.
  std::chrono::milliseconds hangup_grace{3000};
};

class Session {
 public:
  // session has been accepted on fd (libssh owns both from here).
  Session(ssh_session_struct* session, int fd, Admission::Ticket ticket,
          std::shared_ptr<const SessionConfig> config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The whole session; returns when it is over and its client has been reaped.
  void Run();
  // From any thread: ends the session soon; its client is hung up.
  void Stop();
  // From any thread: ends the session if it has not started its client yet (the handshake
  // took too long).
  void Expire();

  const Admission::Ticket& Ticket() const { return ticket_; }
  std::chrono::steady_clock::time_point Started() const { return started_; }
  bool Handshaking() const { return handshaking_.load(); }

 private:
  struct Callbacks;
  friend struct Callbacks;

  bool Handshake();
  void Refuse(const std::string& reason);
  void Play();
  bool PrepareConfig(std::string& directory, std::string& config_path);
  void Bridge(PtyProcess& child);
  void WriteLine(const std::string& line);
  void Finish(int wait_status, bool send_status);
  void Cut();
  void Log(const std::string& line);

  ssh_session_struct* session_;
  int fd_;
  const Admission::Ticket ticket_;
  const std::shared_ptr<const SessionConfig> config_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<Callbacks> callbacks_;
  ssh_event_struct* event_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  int wake_ = -1;  // eventfd that Stop writes

  std::atomic<bool> stop_{false};
  std::atomic<bool> handshaking_{true};
  std::mutex fd_mu_;  // guards socket_open_ against Cut from other threads
  bool socket_open_ = true;

  // Set by libssh's callbacks on the session's thread.
  std::string user_;
  std::string key_hash_;  // the SHA-256 of a public key the peer proved it holds
  bool authenticated_ = false;
  bool pty_ = false;
  bool shell_ = false;
  std::string term_;
  std::string colorterm_;
  PtySize size_;
  PtyProcess* child_ = nullptr;
};

}  // namespace quadrel::game::ssh
