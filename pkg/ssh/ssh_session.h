#pragma once
// One SSH connection of the front end, from its key exchange to its end, on a thread of its
// own (libssh's event loop), so that nothing of it runs on the game server's io threads.
// It takes a player with a pty and a shell to the client program on a new pty and bridges
// bytes both ways; everything else a peer asks for is refused.
//
// What a peer can make it hold is bounded: its input is taken from libssh as it arrives
// (libssh keeps none) into a queue of at most max_unread_input bytes for the client, and a
// peer that passes it is disconnected; output is read from the client only while the peer's
// window is open and its socket takes it, so a peer that stops reading stops its client,
// not the server. After the handshake the session never blocks on the peer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/log/log.h"
#include "pkg/ssh/admission.h"
#include "pkg/ssh/player_files.h"
#include "pkg/ssh/pty_process.h"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_key_struct;

namespace quadrel::game::ssh {

inline constexpr std::size_t kDefaultMaxUnreadInput = 1024 * 1024;

struct SessionConfig {
  std::string client_program;
  std::string dial_address;                   // what the client's --server gets
  std::string temp_dir;                       // where each session's own directory is made
  std::string path;                           // PATH handed to the client
  std::string home;                           // HOME handed to the client (may be empty)
  std::shared_ptr<PlayerFiles> player_files;  // configurations of players known by their key
  ResourceLimits client_limits;
  LogSink log;
  // How long a hung-up client has to end before it is killed.
  std::chrono::milliseconds hangup_grace{3000};
  // A player who sends nothing for idle_timeout is disconnected (0: never), warned
  // idle_warning before. A running match never lets a player idle that long (the server
  // removes players idle for a minute), so this ends sessions left on a title, a list or
  // a lobby.
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds idle_warning{60000};
  // After keepalive_interval without a word from the peer it is asked for one; after
  // keepalive_count intervals without one it is disconnected (0: never asked).
  std::chrono::milliseconds keepalive_interval{0};
  int keepalive_count = 3;
  // Input waiting for the client beyond this disconnects the peer.
  std::size_t max_unread_input = kDefaultMaxUnreadInput;
};

class Session {
 public:
  // session has been accepted on fd (libssh owns both from here); ticket is a handshake of
  // admission, which the session makes a session of once the peer asks for a shell.
  Session(ssh_session_struct* session, int fd, Admission& admission, Admission::Ticket ticket,
          std::shared_ptr<const SessionConfig> config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The whole session; returns when it is over and its client has been reaped. The ticket
  // is left to the caller (Leave it afterwards).
  void Run();
  // From any thread: ends the session soon; its client is hung up.
  void Stop();
  // From any thread: ends the session if it has not started its client yet (the handshake
  // took too long).
  void Expire();

  // After Run: the ticket as admission left it.
  const Admission::Ticket& Ticket() const { return ticket_; }
  const std::string& Address() const { return address_; }
  std::uint64_t Id() const { return id_; }
  std::chrono::steady_clock::time_point Started() const { return started_; }
  bool Handshaking() const { return handshaking_.load(); }

 private:
  struct Callbacks;
  friend struct Callbacks;
  using Clock = std::chrono::steady_clock;
  // Why the bridge between the peer and the client ended.
  enum class End { kClientEnded, kPeerGone, kStopped, kIdle, kFlooded, kNoAnswer };

  bool Handshake();
  void Refuse(const std::string& reason);
  void Play();
  void Bridge(PtyProcess& child);
  int EndClient(PtyProcess& child, bool forward);
  std::string Ended(End end, int status) const;
  void WriteLine(const std::string& line);
  void Finish(int wait_status, bool send_status);
  void Cut();
  void Log(const std::string& line);
  // Bridge parts (bridge.cpp).
  std::size_t Unread() const { return input_.size() - input_at_; }
  bool WriteInput(int master);
  PtySize ClientSize() const;
  std::optional<std::chrono::milliseconds> PeerSilence() const;
  // The peer's window and socket take bytes now.
  bool CanSend(std::size_t bytes) const;
  void SendKeepalive();

  ssh_session_struct* session_;
  int fd_;
  Admission& admission_;
  Admission::Ticket ticket_;  // the session's thread only, while Run runs
  const std::string address_;
  const std::uint64_t id_;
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
  std::string input_;  // from the peer, for the client, from input_at_ on
  std::size_t input_at_ = 0;
  bool flooded_ = false;  // more than max_unread_input was waiting
  Clock::time_point last_key_ = Clock::now();
  bool warned_ = false;     // the idle warning is shown
  bool dismissed_ = false;  // a key came while it was shown
  std::string notice_;      // bytes of the warning not yet written
};

}  // namespace quadrel::game::ssh
