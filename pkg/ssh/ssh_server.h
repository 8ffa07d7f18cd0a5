#pragma once
// The SSH front end: anyone who reaches ListenAddress with an SSH client plays, with no
// account and nothing installed. For each session with a pty and a shell it starts the
// client program QuadrelBinary on a new pseudo-terminal, pointed at the game server
// QuadrelAddress, and bridges the bytes. Players reach the game through that client's own
// connection, so no player is put into the server's incoming queue by this front end.
//
// Threads: one accept thread, and one thread per SSH connection running libssh's event
// loop; none of them ever runs on the game server's io threads.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/log/log.h"
#include "pkg/server/server.h"
#include "pkg/ssh/player_files.h"
#include "pkg/ssh/pty_process.h"

namespace quadrel::game::ssh {

inline constexpr int kDefaultMaxSessions = 200;
inline constexpr int kDefaultMaxSessionsPerAddress = 8;
inline constexpr int kDefaultMaxHandshakes = 64;
inline constexpr int kDefaultMaxHandshakesPerAddress = 4;
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{20};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{600};
inline constexpr std::chrono::seconds kDefaultKeepalive{15};
// What one player's client may take of the machine.
inline constexpr ResourceLimits kDefaultClientLimits{
    .address_space = 1024ull << 20, .cpu_seconds = 3600, .open_files = 256};

struct SSHSettings {
  // Private host key file (made at first start); empty: StateDir/ssh_host_ed25519_key.
  std::string host_key;
  // Where the host key and the players' configurations live; see DefaultStateDir.
  std::string state_dir;
  // Where each session's own directory is made; empty: the system's temporary directory.
  std::string temp_dir;
  // Sessions playing; "per address" counts an IPv6 address by its /64 network.
  int max_sessions = kDefaultMaxSessions;
  int max_sessions_per_address = kDefaultMaxSessionsPerAddress;
  // Connections not yet playing, counted apart: they never hold a player's place.
  int max_handshakes = kDefaultMaxHandshakes;
  int max_handshakes_per_address = kDefaultMaxHandshakesPerAddress;
  // From the TCP connection to the started client: a slower peer is disconnected.
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;
  // How long a hung-up client has to end before it is killed.
  std::chrono::milliseconds hangup_grace{3000};
  // No key for this long ends a session (0: never), warned idle_warning before.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  std::chrono::milliseconds idle_warning{60000};
  // A peer silent this long is asked to answer; one that does not for keepalive_count
  // intervals is disconnected (0: never asked).
  std::chrono::milliseconds keepalive_interval = kDefaultKeepalive;
  int keepalive_count = 3;
  // Configuration files of players known by their key kept at most.
  int max_player_files = kDefaultMaxPlayerFiles;
  // Input a player may have waiting for their client; more disconnects them.
  std::size_t max_unread_input = 1024 * 1024;
  ResourceLimits client_limits = kDefaultClientLimits;
  LogSink log;
};

// $XDG_STATE_HOME/quadrel, else $HOME/.local/state/quadrel; empty when neither is set.
std::string DefaultStateDir(const char* xdg_state_home, const char* home);

class SSHServer : public ServerInterface {
 public:
  std::string ListenAddress;
  std::string QuadrelBinary;
  std::string QuadrelAddress;

  SSHServer(std::string listen_address, std::string quadrel_binary, std::string quadrel_address,
            SSHSettings settings = {});
  ~SSHServer() override;

  // Loads or makes the host key, finds the client program, removes session directories a
  // crashed server left and opens ListenAddress; logs the key's fingerprint. Gives the
  // bound address (a port 0 replaced by the one chosen). Nothing is served before Host.
  std::expected<std::string, Error> Open();
  const SSHSettings& Settings() const { return settings_; }
  // "SHA256:..." of the host key, once opened.
  std::string Fingerprint() const;
  // Sessions admitted and not yet over.
  int Sessions() const;
  // Connections in their handshake (refused ones being told why among them).
  int Handshakes() const;

  // Starts serving, when Open succeeded (an SSHServer without ListenAddress does nothing).
  void Host(IncomingQueue new_players) override;
  // Stops accepting, hangs up every session and waits until their clients are reaped.
  void Shutdown(std::string_view reason) override;

  struct Impl;

 private:
  SSHSettings settings_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quadrel::game::ssh
