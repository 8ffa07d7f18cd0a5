/*
 * Accepts SSH connections on one thread and runs each connection that is not dropped at arrival on
 * a thread of its own. Open prepares keys, directories and the listening socket, Host starts the
 * accept thread, and Shutdown stops it before it stops the sessions. A connection passes from
 * accept4 to Admission, which issues a ticket, and then to a Session. When the session ends, its
 * ticket is given back and its thread handle moves from running to finished, for another thread to
 * join. The mutex mu guards those two lists and the stopping flag, and an eventfd brings the
 * accept loop out of poll when either needs attention.
 */
#include "pkg/ssh/ssh_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "pkg/base/owned_mutex.h"
#include "pkg/net/listener.h"
#include "pkg/ssh/admission.h"
#include "pkg/ssh/host_key.h"
#include "pkg/ssh/launch.h"
#include "pkg/ssh/session_dirs.h"
#include "pkg/ssh/ssh_session.h"

namespace quadrel::game::ssh {

namespace {

// Gives the name under which Admission counts a connection. Connections whose address cannot be
// read all arrive there under the one name "unknown".
std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "unknown";
  char host[NI_MAXHOST];
  // NI_NUMERICHOST avoids a reverse DNS lookup, which would hold up the accept thread and every
  // handshake deadline it watches.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "unknown";
  }
  return SourceAddress(host);
}

// Errors that end the current round of accepts without a pause. EAGAIN means the queue is empty;
// after the others poll reports the listener again at once if more connections wait.
bool TemporaryAcceptError(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO ||
         e == EPERM;
}

}  // namespace

std::string DefaultStateDir(const char* xdg_state_home, const char* home) {
  // A relative XDG_STATE_HOME counts as unset: "state" with HOME "/home/u" gives
  // "/home/u/.local/state/quadrel".
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/') {
    return (std::filesystem::path(xdg_state_home) / "quadrel").string();
  }
  if (home != nullptr && home[0] != '\0') {
    return (std::filesystem::path(home) / ".local" / "state" / "quadrel").string();
  }
  return "";
}

struct SSHServer::Impl {
  struct Running {
    std::shared_ptr<Session> session;
    std::thread thread;
    // Set once the deadline has passed. The entry stays in running until its thread ends, so
    // without this each pass would log and expire it again.
    bool expired = false;
  };

  SSHSettings settings;
  std::shared_ptr<SessionConfig> config;
  std::unique_ptr<Admission> admission;
  ssh_bind bind = nullptr;
  int listen_fd = -1;
  int wake = -1;
  std::string fingerprint;
  std::thread acceptor;

  base::OwnedMutex mu;
  std::condition_variable_any ended;  // on mu, through the wrapper
  std::list<Running> running;         // guarded by mu
  std::vector<std::thread> finished;  // guarded by mu: threads whose session is over
  bool stopping = false;              // guarded by mu

  // Also runs when Open fails halfway, hence the checks for what was never acquired. The bind is
  // only handed accepted sockets, so the listening socket is closed separately. No thread may
  // still be joinable here, which Shutdown sees to.
  ~Impl() {
    if (bind != nullptr) ssh_bind_free(bind);
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake >= 0) ::close(wake);
  }

  // The sink can be called on the accept thread with mu held, so it must not call Shutdown, which
  // joins that thread.
  void Log(const std::string& line) {
    if (settings.log) settings.log("SSH: " + line);
  }
  // Adds one to the eventfd counter. Several wakes before the loop reads it merge into one, which
  // is enough because each pass looks at all the shared state.
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
  void AcceptLoop();
  int ExpireHandshakesL();
  void AcceptOne(int fd);
  void SessionEnded(Session* session);
};

// Disconnects sessions whose handshake is overdue and returns how long poll may sleep until the
// next deadline, in milliseconds, or -1 for no limit when none is pending. The caller must hold
// mu.
int SSHServer::Impl::ExpireHandshakesL() {
  QUADREL_ASSERT_HELD(mu);
  auto now = std::chrono::steady_clock::now();
  std::chrono::milliseconds next{-1};
  for (auto& r : running) {
    if (r.expired || !r.session->Handshaking()) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        r.session->Started() + settings.handshake_timeout - now);
    if (left.count() <= 0) {
      r.expired = true;
      Log(fmt::format("{}: handshake not finished in {:g} s, disconnected", r.session->Address(),
                      settings.handshake_timeout.count() / 1000.0));
      r.session->Expire();
      continue;
    }
    if (next.count() < 0 || left < next) next = left;
  }
  // The cast above cut off the fraction, so one is added to keep poll from waking before the
  // deadline: 250.7 ms left becomes 250, and poll gets 251.
  return static_cast<int>(next.count() < 0 ? -1 : next.count() + 1);
}

void SSHServer::Impl::AcceptLoop() {
  bool failing = false;
  while (true) {
    int timeout;
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      // Shutdown sets stopping first and writes the eventfd afterwards. If that happens just after
      // this test, the poll below returns at once, so the request is not lost.
      if (stopping) break;
      timeout = ExpireHandshakesL();
      done.swap(finished);
    }
    // Joined without mu, so that other sessions can record their end meanwhile. These threads have
    // at most their last notify and wake left to do.
    for (auto& t : done) t.join();
    // After a failed accept the sleep is capped at 100 ms: -1 becomes 100, 5000 becomes 100, and
    // 20 stays 20. The listener is also left out of the poll events, since a waiting connection
    // would otherwise end the pause immediately.
    if (failing) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    pollfd fds[2] = {{listen_fd, static_cast<short>(failing ? 0 : POLLIN), 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    // An interrupted poll leaves revents at zero, so the pass falls through to the next one.
    if (n < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
    }
    // The pause is over, or was cut short by a wake. The next pass polls the listener again.
    if (failing) {
      failing = false;
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    while (true) {
      // The listener is non-blocking, so this loop drains the queue and ends with EAGAIN. A
      // blocking accept here would hold up both deadlines and Shutdown.
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        AcceptOne(fd);
        continue;
      }
      if (!TemporaryAcceptError(errno)) {
        // Out of descriptors, say: pause instead of spinning.
        Log(fmt::format("accept failed: {}", std::strerror(errno)));
        failing = true;
      }
      break;
    }
  }
}

// Turns an accepted socket into a running session. It runs on the accept thread, so the new
// handshake's deadline enters the timeout on the loop's next pass.
void SSHServer::Impl::AcceptOne(int fd) {
  Admission::Ticket ticket = admission->Arrive(PeerAddress(fd));
  // A dropped connection is closed without Leave; other tickets are given back exactly once, below
  // on failure or by the session's thread.
  if (ticket.kind == Admission::Kind::kDropped) {
    ::close(fd);
    return;
  }
  // Keys and frames are small writes that must not wait for the peer's delayed ACKs.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ssh_session session = ssh_new();
  if (session == nullptr || ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
    Log(fmt::format("{}: {}", ticket.address, bind ? ssh_get_error(bind) : "no session"));
    if (session != nullptr) ssh_free(session);
    ::close(fd);
    admission->Leave(ticket);
    return;
  }
  // Read before the ticket is moved into the session; zero means nobody has to give way.
  const std::uint64_t evicted = ticket.evicted;
  auto s = std::make_shared<Session>(session, fd, *admission, std::move(ticket), config);
  std::lock_guard lock(mu);
  if (evicted != 0) {
    // Its place is this connection's now.
    for (auto& r : running) {
      if (r.session->Id() == evicted) r.session->Expire();
    }
  }
  auto& r = running.emplace_back();
  r.session = s;
  // The thread finds its entry under mu, so it cannot end before the entry is complete.
  r.thread = std::thread([this, s] {
    s->Run();
    // The place is given back before the entry leaves running, so once Shutdown sees running
    // empty, every session has left Admission.
    admission->Leave(s->Ticket());
    SessionEnded(s.get());
  });
}

// Runs on the session's own thread. A thread cannot join itself, so it hands its handle to
// finished, and the wake lets the accept loop join it. The caller's shared pointer keeps the
// session alive after the erase.
void SSHServer::Impl::SessionEnded(Session* session) {
  {
    std::lock_guard lock(mu);
    for (auto it = running.begin(); it != running.end(); ++it) {
      if (it->session.get() != session) continue;
      finished.push_back(std::move(it->thread));
      running.erase(it);
      break;
    }
  }
  ended.notify_all();
  Wake();
}

SSHServer::SSHServer(std::string listen_address, std::string quadrel_binary,
                     std::string quadrel_address, SSHSettings settings)
    : ListenAddress(std::move(listen_address)),
      QuadrelBinary(std::move(quadrel_binary)),
      QuadrelAddress(std::move(quadrel_address)),
      settings_(std::move(settings)) {}

SSHServer::~SSHServer() { Shutdown("front end destroyed"); }

std::expected<std::string, Error> SSHServer::Open() {
  if (impl_) return std::unexpected(Errorf("the SSH front end is open already"));
  if (QuadrelAddress.empty()) {
    return std::unexpected(Errorf("the SSH front end needs a game server address"));
  }
  auto dial_address = DialAddress(QuadrelAddress);
  if (!dial_address) {
    return std::unexpected(Errorf("the SSH players' clients cannot dial the game server at {}: {}",
                                  QuadrelAddress, dial_address.error().What()));
  }
  // Built aside and stored in impl_ only at the very end, so any failed return leaves the server
  // unopened and frees what was acquired so far.
  auto impl = std::make_shared<Impl>();
  impl->settings = settings_;
  if (impl->settings.state_dir.empty()) {
    return std::unexpected(
        Errorf("failed to find a state directory for SSH: neither XDG_STATE_HOME nor HOME is set"));
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* path = std::getenv("PATH");
  std::string program = FindClientProgram(QuadrelBinary, self, path ? path : "");
  if (program.empty() && !QuadrelBinary.empty()) {
    return std::unexpected(Errorf(
        "failed to find client program {} on PATH (give its path with --quadrel)", QuadrelBinary));
  }
  if (program.empty()) {
    return std::unexpected(
        Errorf("failed to find the quadrel client program (give its path with --quadrel)"));
  }
  if (::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(
        Errorf("failed to use client program {}: {}", program, std::strerror(errno)));
  }
  std::string key_path =
      impl->settings.host_key.empty()
          ? (std::filesystem::path(impl->settings.state_dir) / "ssh_host_ed25519_key").string()
          : impl->settings.host_key;
  auto key = LoadOrCreateHostKey(key_path);
  if (!key) return std::unexpected(key.error());
  impl->fingerprint = key->fingerprint;

  std::string players = (std::filesystem::path(impl->settings.state_dir) / "players").string();
  std::error_code ec;
  std::filesystem::create_directories(players, ec);
  if (ec) {
    return std::unexpected(Errorf("failed to create {}: {}", players, ec.message()));
  }
  ::chmod(players.c_str(), 0700);
  // create_directories leaves the mode of an existing directory alone, and the result of chmod is
  // not looked at, so this check decides whether the directory may be used.
  if (auto unsafe = UnsafeDirectory(players); !unsafe.empty()) {
    return std::unexpected(Errorf("failed to use {}: {}", players, unsafe));
  }

  impl->bind = ssh_bind_new();
  if (impl->bind == nullptr) return std::unexpected(Errorf("failed to make an SSH server"));
  // Keeps libssh from applying the system-wide SSH server configuration to this bind.
  bool no_system_config = false;
  ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_system_config);
  // The key already read and checked, never the file again; the bind takes this copy.
  ssh_key bind_key = nullptr;
  if (ssh_pki_import_privkey_base64(key->text.c_str(), nullptr, nullptr, nullptr, &bind_key) !=
          SSH_OK ||
      bind_key == nullptr) {
    return std::unexpected(
        Errorf("failed to use SSH host key {}: it could not be read again", key_path));
  }
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, bind_key) != SSH_OK) {
    return std::unexpected(
        Errorf("failed to use SSH host key {}: {}", key_path, ssh_get_error(impl->bind)));
  }
  auto listening = OpenTcpListeningSocket(ListenAddress);
  if (!listening) return std::unexpected(listening.error());
  impl->listen_fd = listening->fd;
  ::fcntl(impl->listen_fd, F_SETFL, ::fcntl(impl->listen_fd, F_GETFL) | O_NONBLOCK);
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // What a player's client leaves behind is reparented here and reaped with its session.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto config = std::make_shared<SessionConfig>();
  config->client_program = program;
  config->dial_address = *dial_address;
  config->player_files =
      std::make_shared<PlayerFiles>(players, impl->settings.max_player_files, impl->settings.log);
  config->temp_dir = impl->settings.temp_dir.empty()
                         ? std::filesystem::temp_directory_path().string()
                         : impl->settings.temp_dir;
  // Without PATH the client lookup above searched with an empty one, while sessions get this
  // default.
  config->path = path ? path : "/usr/local/bin:/usr/bin:/bin";
  if (const char* home = std::getenv("HOME")) config->home = home;
  config->client_limits = impl->settings.client_limits;
  config->log = impl->settings.log;
  config->hangup_grace = impl->settings.hangup_grace;
  config->idle_timeout = impl->settings.idle_timeout;
  config->idle_warning = impl->settings.idle_warning;
  config->keepalive_interval = impl->settings.keepalive_interval;
  config->keepalive_count = impl->settings.keepalive_count;
  config->max_unread_input = impl->settings.max_unread_input;
  impl->config = config;
  Admission::Limits limits;
  limits.max_sessions = impl->settings.max_sessions;
  limits.sessions_per_source = impl->settings.max_sessions_per_address;
  limits.max_handshakes = impl->settings.max_handshakes;
  limits.handshakes_per_source = impl->settings.max_handshakes_per_address;
  impl->admission = std::make_unique<Admission>(limits);

  impl->Log(fmt::format("host key {} ({}{})", impl->fingerprint, key_path,
                        key->created ? ", made now" : ""));
  // Host cannot have started a session yet, because impl_ is still unset, so no directory of this
  // server's own sessions can be swept.
  if (int swept = SweepSessionDirs(config->temp_dir); swept > 0) {
    impl->Log(
        fmt::format("removed {} session director{} in {} left by a server that ended "
                    "without its clean-up",
                    swept, swept == 1 ? "y" : "ies", config->temp_dir));
  }
  impl->Log(fmt::format("listening on {}, starting {} for {}", listening->address, program,
                        config->dial_address));
  impl_ = impl;
  return listening->address;
}

std::string SSHServer::Fingerprint() const { return impl_ ? impl_->fingerprint : ""; }

int SSHServer::Sessions() const { return impl_ ? impl_->admission->Sessions() : 0; }

int SSHServer::Handshakes() const { return impl_ ? impl_->admission->Handshakes() : 0; }

// Does nothing before a successful Open or while already serving. The acceptor handle is used
// without mu, so Host and Shutdown must not run at the same time.
void SSHServer::Host(IncomingQueue) {
  if (!impl_ || impl_->acceptor.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    // After Shutdown the acceptor is no longer joinable, so this flag is what prevents a restart.
    if (impl_->stopping) return;
  }
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

// Can be called again, as the destructor does: the second call finds no acceptor and no sessions.
// impl_ is kept, so Fingerprint still answers and Open still refuses.
void SSHServer::Shutdown(std::string_view) {
  if (!impl_) return;
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
  }
  impl.Wake();
  // Must come before the sessions are stopped: only the accept thread adds to running, so
  // afterwards the list can only shrink.
  if (impl.acceptor.joinable()) impl.acceptor.join();
  std::vector<std::thread> done;
  {
    std::unique_lock lock(impl.mu);
    for (auto& r : impl.running) r.session->Stop();
    // Waiting releases mu, which each ending session needs to remove its entry.
    impl.ended.wait(lock, [&] { return impl.running.empty(); });
    done.swap(impl.finished);
  }
  // Removing an entry is not a thread's last step; it still notifies and wakes through Impl, so
  // Impl may go only after these joins.
  for (auto& t : done) t.join();
}

}  // namespace quadrel::game::ssh
