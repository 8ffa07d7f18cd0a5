#include "pkg/ssh/ssh_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "pkg/game/game.h"
#include "pkg/ssh/host_key.h"
#include "pkg/ssh/launch.h"

namespace quadrel::game::ssh {

namespace {

constexpr std::size_t kInputBuffer = 64 * 1024;
constexpr std::size_t kOutputChunk = 32 * 1024;

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "HUP";
    case SIGINT:
      return "INT";
    case SIGQUIT:
      return "QUIT";
    case SIGILL:
      return "ILL";
    case SIGABRT:
      return "ABRT";
    case SIGFPE:
      return "FPE";
    case SIGKILL:
      return "KILL";
    case SIGSEGV:
      return "SEGV";
    case SIGPIPE:
      return "PIPE";
    case SIGALRM:
      return "ALRM";
    case SIGTERM:
      return "TERM";
    case SIGUSR1:
      return "USR1";
    case SIGUSR2:
      return "USR2";
    default:
      return nullptr;
  }
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "unknown status";
}

}  // namespace

// libssh's callback tables live as long as the session; their user data is the Session.
struct Session::Callbacks {
  ssh_server_callbacks_struct server{};
  ssh_channel_callbacks_struct channel{};

  static int AuthNone(ssh_session, const char* user, void* data) {
    static_cast<Session*>(data)->user_ = user ? user : "";
    return SSH_AUTH_DENIED;  // so that the peer offers its keys, or asks interactively
  }

  static int AuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state,
                        void* data) {
    auto* self = static_cast<Session*>(data);
    if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // "go on and sign"
    if (state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
    // Only a key the peer has signed with identifies the player.
    self->user_ = user ? user : "";
    self->key_hash_ = KeyHash(key);
    self->authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }

  // Whatever the callbacks above do not take: keyboard-interactive login (accepted without a
  // question: a public game) and every request that is refused (forwarding, agents, X11).
  static int Message(ssh_session, ssh_message message, void* data) {
    auto* self = static_cast<Session*>(data);
    if (ssh_message_type(message) == SSH_REQUEST_AUTH &&
        ssh_message_subtype(message) == SSH_AUTH_METHOD_INTERACTIVE) {
      const char* user = ssh_message_auth_user(message);
      self->user_ = user ? user : "";
      self->authenticated_ = true;
      ssh_message_auth_reply_success(message, 0);
      return 0;
    }
    return 1;  // libssh sends the default reply: a refusal
  }

  static ssh_channel OpenSession(ssh_session session, void* data) {
    auto* self = static_cast<Session*>(data);
    if (!self->authenticated_ || self->channel_ != nullptr) return nullptr;
    self->channel_ = ssh_channel_new(session);
    if (self->channel_ != nullptr)
      ssh_set_channel_callbacks(self->channel_, &self->callbacks_->channel);
    return self->channel_;
  }

  static int PtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                        void* data) {
    auto* self = static_cast<Session*>(data);
    if (self->pty_ || self->shell_) return -1;
    self->pty_ = true;
    self->term_ = TerminalName(term ? term : "");
    self->size_ = ClampSize(width, height);
    return 0;
  }

  static int WindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* data) {
    auto* self = static_cast<Session*>(data);
    self->size_ = ClampSize(width, height);
    if (self->child_ != nullptr) self->child_->Resize(self->size_);
    return 0;
  }

  static int Shell(ssh_session, ssh_channel, void* data) {
    auto* self = static_cast<Session*>(data);
    if (self->shell_) return 1;
    self->shell_ = true;
    return 0;
  }

  static int Exec(ssh_session, ssh_channel, const char*, void*) { return 1; }
  static int Subsystem(ssh_session, ssh_channel, const char*, void*) { return 1; }

  static int Env(ssh_session, ssh_channel, const char* name, const char* value, void* data) {
    auto* self = static_cast<Session*>(data);
    std::string_view n = name ? name : "";
    std::string_view v = value ? value : "";
    if (n == "TERM" && KnownTerminal(v)) {
      self->term_ = std::string(v);
      return 0;
    }
    if (n == "COLORTERM" && !ColorTerm(v).empty()) {
      self->colorterm_ = ColorTerm(v);
      return 0;
    }
    return 1;
  }
};

Session::Session(ssh_session_struct* session, int fd, Admission::Ticket ticket,
                 std::shared_ptr<const SessionConfig> config)
    : session_(session),
      fd_(fd),
      ticket_(std::move(ticket)),
      config_(std::move(config)),
      callbacks_(std::make_unique<Callbacks>()) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Session::~Session() {
  if (event_ != nullptr) {
    // libssh frees an added descriptor's record only when it is removed.
    ssh_event_remove_fd(event_, wake_);
    ssh_event_free(event_);
  }
  if (session_ != nullptr) {
    {
      std::lock_guard lock(fd_mu_);
      socket_open_ = false;
    }
    ssh_free(session_);
  }
  if (wake_ >= 0) ::close(wake_);
}

void Session::Log(const std::string& line) {
  if (config_->log) config_->log("SSH: " + line);
}

void Session::Cut() {
  std::lock_guard lock(fd_mu_);
  if (socket_open_) ::shutdown(fd_, SHUT_RDWR);
}

void Session::Stop() {
  stop_.store(true);
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (handshaking_.load()) Cut();
}

void Session::Expire() {
  if (handshaking_.load()) Cut();
}

bool Session::Handshake() {
  auto* cb = callbacks_.get();
  cb->server.userdata = this;
  cb->server.auth_none_function = &Callbacks::AuthNone;
  cb->server.auth_pubkey_function = &Callbacks::AuthPubkey;
  cb->server.channel_open_request_session_function = &Callbacks::OpenSession;
  ssh_callbacks_init(&cb->server);
  cb->channel.userdata = this;
  cb->channel.channel_pty_request_function = &Callbacks::PtyRequest;
  cb->channel.channel_pty_window_change_function = &Callbacks::WindowChange;
  cb->channel.channel_shell_request_function = &Callbacks::Shell;
  cb->channel.channel_exec_request_function = &Callbacks::Exec;
  cb->channel.channel_subsystem_request_function = &Callbacks::Subsystem;
  cb->channel.channel_env_request_function = &Callbacks::Env;
  ssh_callbacks_init(&cb->channel);
  ssh_set_server_callbacks(session_, &cb->server);
  ssh_set_message_callback(session_, &Callbacks::Message, this);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_INTERACTIVE);

  if (stop_.load() || ssh_handle_key_exchange(session_) != SSH_OK) return false;
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) return false;
  ssh_event_add_fd(
      event_, wake_, POLLIN,
      [](socket_t fd, int, void*) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
        return 0;
      },
      nullptr);
  while (!shell_) {
    if (stop_.load()) return false;
    if (ssh_event_dopoll(event_, -1) == SSH_ERROR) return false;
    if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return false;
    if (channel_ != nullptr && ssh_channel_is_closed(channel_)) return false;
  }
  return channel_ != nullptr;
}

void Session::Run() {
  bool shell = Handshake();
  handshaking_.store(false);
  if (shell) {
    if (!ticket_.reason.empty()) {
      Log(fmt::format("refused {} from {}: {}", Nickname(user_), ticket_.address, ticket_.reason));
      Refuse(ticket_.reason);
    } else if (!pty_) {
      Refuse("quadrel: a terminal is needed to play (ssh -t)");
    } else {
      Play();
    }
  }
  {
    std::lock_guard lock(fd_mu_);
    socket_open_ = false;
  }
  ssh_disconnect(session_);
}

void Session::WriteLine(const std::string& line) {
  std::string text = line + "\r\n";
  ssh_channel_write(channel_, text.data(), static_cast<uint32_t>(text.size()));
}

void Session::Refuse(const std::string& reason) {
  WriteLine(reason);
  Finish(1 << 8, true);  // exit status 1
}

void Session::Finish(int wait_status, bool send_status) {
  if (send_status && ssh_channel_is_open(channel_)) {
    if (WIFSIGNALED(wait_status) && SignalName(WTERMSIG(wait_status)) != nullptr) {
      ssh_channel_request_send_exit_signal(channel_, SignalName(WTERMSIG(wait_status)), 0, "", "");
    } else {
      int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 255;
      ssh_channel_request_send_exit_status(channel_, code);
    }
    ssh_channel_send_eof(channel_);
  }
  ssh_channel_close(channel_);
  // The peer closes its end once it has the status; waiting for that spares it a
  // "closed by remote host".
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (event_ != nullptr && !stop_.load() &&
         (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    if (ssh_event_dopoll(event_, 100) == SSH_ERROR) break;
  }
}

bool Session::PrepareConfig(std::string& directory, std::string& config_path) {
  std::string tmpl = (std::filesystem::path(config_->temp_dir) / "quadrel-ssh-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Log(fmt::format("failed to make a session directory in {}: {}", config_->temp_dir,
                    std::strerror(errno)));
    return false;
  }
  directory = tmpl;
  // A player known by a key keeps their settings; anyone else plays with a throwaway file.
  config_path =
      key_hash_.empty()
          ? (std::filesystem::path(directory) / "config.yaml").string()
          : (std::filesystem::path(config_->players_dir) / PlayerConfigName(key_hash_)).string();
  // The client insists that a configuration it is pointed at exists.
  int fd = ::open(config_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    constexpr std::string_view kEmpty = "{}\n";
    [[maybe_unused]] auto n = ::write(fd, kEmpty.data(), kEmpty.size());
    ::close(fd);
  } else if (errno != EEXIST) {
    Log(fmt::format("failed to make {}: {}", config_path, std::strerror(errno)));
    return false;
  }
  return true;
}

void Session::Play() {
  std::string directory, config_path;
  if (!PrepareConfig(directory, config_path)) {
    if (!directory.empty()) std::filesystem::remove_all(directory);
    Refuse("quadrel: the game could not be started, sorry");
    return;
  }
  ClientLaunch launch;
  launch.program = config_->client_program;
  launch.dial_address = config_->dial_address;
  launch.nickname = Nickname(user_);
  launch.config_path = config_path;
  launch.term = term_.empty() ? TerminalName("") : term_;
  launch.colorterm = colorterm_;
  launch.directory = directory;
  launch.path = config_->path;
  launch.home = config_->home;
  SpawnSpec spec;
  spec.argv = ClientArguments(launch);
  spec.env = ClientEnvironment(launch);
  spec.directory = directory;
  spec.size = size_;
  auto child = PtyProcess::Spawn(spec);
  if (!child) {
    Log(child.error().What());
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
    Refuse("quadrel: the game could not be started, sorry");
    return;
  }
  Log(fmt::format("{} from {} plays ({}, {}x{}, {})", launch.nickname, ticket_.address,
                  key_hash_.empty() ? "no key" : "with a key", size_.columns, size_.rows,
                  launch.term));
  child_ = child->get();
  Bridge(**child);
  child_ = nullptr;
  child->reset();
  std::error_code ec;
  std::filesystem::remove_all(directory, ec);
}

void Session::Bridge(PtyProcess& child) {
  struct Ready {
    bool master = false;
    bool child_ended = false;
  } ready;
  auto on_master = [](socket_t, int, void* data) {
    static_cast<Ready*>(data)->master = true;
    return 0;
  };
  auto on_pid = [](socket_t, int, void* data) {
    static_cast<Ready*>(data)->child_ended = true;
    return 0;
  };
  ssh_event_add_fd(event_, child.PidFd(), POLLIN, on_pid, &ready);
  short registered = 0;
  std::string input;  // from the player, not yet taken by the pty
  bool master_open = true;
  bool peer_gone = false;
  char buf[kOutputChunk];

  // Copies what the client wrote to the player, as far as the channel's window allows.
  auto pump_output = [&] {
    while (master_open) {
      uint32_t window = ssh_channel_window_size(channel_);
      if (window == 0) return;
      ssize_t n = ::read(child.Master(), buf, std::min<std::size_t>(window, sizeof buf));
      if (n > 0) {
        if (ssh_channel_write(channel_, buf, static_cast<uint32_t>(n)) == SSH_ERROR) {
          peer_gone = true;
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      master_open = false;  // EIO: no program holds the terminal any more
    }
  };

  while (true) {
    short wanted = 0;
    if (master_open && ssh_channel_window_size(channel_) > 0) wanted |= POLLIN;
    if (master_open && !input.empty()) wanted |= POLLOUT;
    if (wanted != registered) {
      if (registered != 0) ssh_event_remove_fd(event_, child.Master());
      if (wanted != 0) ssh_event_add_fd(event_, child.Master(), wanted, on_master, &ready);
      registered = wanted;
    }
    ready.master = false;
    if (ssh_event_dopoll(event_, -1) == SSH_ERROR) peer_gone = true;
    if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
        !ssh_channel_is_open(channel_) || ssh_channel_is_eof(channel_)) {
      peer_gone = true;
    }
    if (peer_gone || stop_.load()) break;

    if (input.size() < kInputBuffer) {
      char in[4096];
      int n = ssh_channel_read_nonblocking(
          channel_, in, std::min<uint32_t>(sizeof in, kInputBuffer - input.size()), 0);
      if (n > 0) input.append(in, static_cast<std::size_t>(n));
    }
    while (master_open && !input.empty()) {
      ssize_t n = ::write(child.Master(), input.data(), input.size());
      if (n > 0) {
        input.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      master_open = false;
    }
    pump_output();
    if (ready.child_ended) break;
  }

  if (registered != 0) ssh_event_remove_fd(event_, child.Master());
  ssh_event_remove_fd(event_, child.PidFd());
  if (!peer_gone && !stop_.load()) {
    // The client ended: its last output (the terminal put back) goes out before the status.
    pump_output();
    int status = child.HangUp(config_->hangup_grace);
    Log(fmt::format("{} from {} left ({})", Nickname(user_), ticket_.address,
                    DescribeStatus(status)));
    Finish(status, true);
    return;
  }
  int status = child.HangUp(config_->hangup_grace);
  Log(fmt::format("{} from {} {} ({})", Nickname(user_), ticket_.address,
                  stop_.load() ? "stopped" : "hung up", DescribeStatus(status)));
  Finish(status, !peer_gone);
}

}  // namespace quadrel::game::ssh
