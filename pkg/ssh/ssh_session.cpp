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
#include <optional>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "pkg/game/game.h"
#include "pkg/ssh/host_key.h"
#include "pkg/ssh/launch.h"
#include "pkg/ssh/session_dirs.h"

namespace quadrel::game::ssh {

namespace {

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
    if (self->child_ != nullptr) self->child_->Resize(self->ClientSize());
    return 0;
  }

  static int Shell(ssh_session, ssh_channel, void* data) {
    auto* self = static_cast<Session*>(data);
    if (self->shell_) return 1;
    self->shell_ = true;
    return 0;
  }

  // Everything the peer sends is taken here as it arrives, so libssh keeps none of it (it
  // would hold whatever the peer sends, window or not).
  static int Data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                  void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    if (is_stderr != 0 || self->flooded_) return static_cast<int>(len);  // dropped
    self->last_key_ = Clock::now();
    if (self->warned_) {
      // The key that keeps the session after the idle warning is not the client's.
      self->dismissed_ = true;
      return static_cast<int>(len);
    }
    if (self->Unread() + len > self->config_->max_unread_input) {
      self->flooded_ = true;
      return static_cast<int>(len);
    }
    if (self->input_at_ > 0 && self->input_at_ == self->input_.size()) {
      self->input_.clear();
      self->input_at_ = 0;
    }
    self->input_.append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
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

Session::Session(ssh_session_struct* session, int fd, Admission& admission,
                 Admission::Ticket ticket, std::shared_ptr<const SessionConfig> config)
    : session_(session),
      fd_(fd),
      admission_(admission),
      ticket_(std::move(ticket)),
      address_(ticket_.address),
      id_(ticket_.id),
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
  cb->channel.channel_data_function = &Callbacks::Data;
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
    if (stop_.load() || flooded_) return false;
    if (ssh_event_dopoll(event_, -1) == SSH_ERROR) return false;
    if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return false;
    if (channel_ != nullptr && ssh_channel_is_closed(channel_)) return false;
  }
  return channel_ != nullptr;
}

void Session::Run() {
  bool shell = Handshake();
  handshaking_.store(false);
  // From here on nothing waits for the peer: a write it does not take stays queued (and the
  // writers only queue what its window and socket take), a flush never blocks.
  ssh_set_blocking(session_, 0);
  if (shell) {
    if (auto refusal = admission_.Admit(ticket_); !refusal.empty()) {
      Log(fmt::format("refused {} from {}: {}", Nickname(user_), address_, refusal));
      Refuse(refusal);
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
  if (ssh_channel_window_size(channel_) < text.size()) return;  // a peer that stopped reading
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

void Session::Play() {
  std::string tmpl = SessionDirTemplate(config_->temp_dir);
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Log(fmt::format("failed to make a session directory in {}: {}", config_->temp_dir,
                    std::strerror(errno)));
    Refuse("quadrel: the game could not be started, sorry");
    return;
  }
  const std::string directory = tmpl;
  struct Cleanup {
    const std::string& directory;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(directory, ec);
    }
  } cleanup{directory};

  ClientLaunch launch;
  launch.program = config_->client_program;
  launch.dial_address = config_->dial_address;
  launch.nickname = Nickname(user_);
  launch.watch = user_ == kWatchUser;
  // A player known by a key keeps their settings; anyone else plays with a throwaway file.
  std::optional<std::string> held;
  std::string saved;  // the name in the player's file, cleaned for the log
  if (key_hash_.empty()) {
    launch.config_path = (std::filesystem::path(directory) / "config.yaml").string();
    int fd = ::open(launch.config_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      constexpr std::string_view kEmpty = "{}\n";
      [[maybe_unused]] auto n = ::write(fd, kEmpty.data(), kEmpty.size());
      ::close(fd);
    }
  } else {
    auto claim = config_->player_files->Take(key_hash_);
    if (!claim) {
      Log(claim.error().What());
      Refuse("quadrel: the game could not be started, sorry");
      return;
    }
    held = claim->path;
    launch.config_path = claim->path;
    // A name the player saved in Settings wins over the one they logged in with. A file
    // without one (its client has not saved yet) keeps the login name: Nickname would make
    // "Anonymous" of nothing.
    if (!claim->created) {
      if (std::string name = SavedName(claim->path); !name.empty()) saved = Nickname(name);
    }
    if (!saved.empty()) launch.nickname.clear();
  }
  struct Release {
    const std::shared_ptr<PlayerFiles>& files;
    const std::optional<std::string>& held;
    ~Release() {
      if (held) files->Release(*held);
    }
  } release{config_->player_files, held};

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
  spec.limits = config_->client_limits;
  auto child = PtyProcess::Spawn(spec);
  if (!child) {
    Log(child.error().What());
    Refuse("quadrel: the game could not be started, sorry");
    return;
  }
  Log(fmt::format("{} from {} {} ({}, {}x{}, {})", Nickname(user_), address_,
                  launch.watch ? "watches" : "plays",
                  key_hash_.empty() ? "no key"
                  : saved.empty()   ? "with a key"
                                    : "with a key, as " + saved + ", the name saved",
                  size_.columns, size_.rows, launch.term));
  child_ = child->get();
  Bridge(**child);
  child_ = nullptr;
  child->reset();
}

}  // namespace quadrel::game::ssh
