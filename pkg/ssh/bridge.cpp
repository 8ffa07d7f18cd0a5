// The bridge between a player's SSH channel and their client's pty, and how it ends: the
// input queue, the idle warning and disconnection, keep-alives, and the hang-up that lets
// the client end in order.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "pkg/game/game.h"
#include "pkg/ssh/ssh_session.h"
#include "pkg/ssh/terminal_notice.h"

namespace quadrel::game::ssh {

namespace {

constexpr std::size_t kOutputChunk = 32 * 1024;
// Input is kept in one string; what the client took is dropped once it is this much.
constexpr std::size_t kCompactAt = 64 * 1024;

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "unknown status";
}

long long Seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999))
      .count();
}

}  // namespace

PtySize Session::ClientSize() const {
  // While the warning is shown, the client draws above the row it takes.
  if (warned_ && size_.rows >= 3) return {size_.columns, size_.rows - 1};
  return size_;
}

std::optional<std::chrono::milliseconds> Session::PeerSilence() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

void Session::SendKeepalive() {
  // The request wants an answer, which the non-blocking session does not wait for. The
  // second call sends when the first only collected the answer to an earlier request.
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
}

bool Session::CanSend(std::size_t bytes) const {
  if (ssh_channel_window_size(channel_) < bytes) return false;
  // What the socket does not take stays in libssh: only a chunk is ever put there.
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

bool Session::WriteInput(int master) {
  while (Unread() > 0) {
    ssize_t n = ::write(master, input_.data() + input_at_, Unread());
    if (n > 0) {
      input_at_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    return false;
  }
  if (input_at_ == input_.size()) {
    input_.clear();
    input_at_ = 0;
  } else if (input_at_ >= kCompactAt) {
    input_.erase(0, input_at_);
    input_at_ = 0;
  }
  return true;
}

void Session::Bridge(PtyProcess& child) {
  bool child_ended = false;
  auto on_master = [](socket_t, int, void*) { return 0; };
  auto on_pid = [](socket_t, int, void* data) {
    *static_cast<bool*>(data) = true;
    return 0;
  };
  ssh_event_add_fd(event_, child.PidFd(), POLLIN, on_pid, &child_ended);
  short registered = 0;
  bool master_open = true;
  OutputBoundary boundary;
  std::string shown;  // the warning's text as last drawn
  char buf[kOutputChunk];
  const auto keepalive = config_->keepalive_interval;
  const auto idle = config_->idle_timeout;
  const auto warning = std::min(config_->idle_warning, idle);
  last_key_ = Clock::now();
  auto next_keepalive = last_key_ + keepalive;

  // Copies what the client wrote to the player, as far as the channel's window allows; the
  // warning goes in where the client's output stands between two sequences.
  bool peer_gone = false;
  auto pump_output = [&] {
    while (master_open) {
      uint32_t window = ssh_channel_window_size(channel_);
      if (!CanSend(1)) return;
      if (!notice_.empty() && boundary.AtBoundary() && window >= notice_.size()) {
        if (ssh_channel_write(channel_, notice_.data(), static_cast<uint32_t>(notice_.size())) ==
            SSH_ERROR) {
          peer_gone = true;
          return;
        }
        notice_.clear();
        continue;
      }
      ssize_t n = ::read(child.Master(), buf, std::min<std::size_t>(window, sizeof buf));
      if (n > 0) {
        boundary.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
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

  std::optional<End> end;
  while (!end) {
    // Output is read only while the peer takes it: its window open, its socket writable.
    const bool sending = CanSend(1);
    short wanted = 0;
    if (master_open && sending) wanted |= POLLIN;
    if (master_open && Unread() > 0) wanted |= POLLOUT;
    if (wanted != registered) {
      if (registered != 0) ssh_event_remove_fd(event_, child.Master());
      if (wanted != 0) ssh_event_add_fd(event_, child.Master(), wanted, on_master, nullptr);
      registered = wanted;
    }
    // Woken in time for the next keep-alive, warning step or idle end.
    auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    auto at = [&wake](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (keepalive.count() > 0) at(next_keepalive);
    if (idle.count() > 0) {
      at(last_key_ + idle - (warned_ ? std::chrono::milliseconds(0) : warning));
      if (warned_) at(now + std::chrono::seconds(1));
    }
    // A socket that fills up is looked at again soon: libssh watches it only while it
    // holds output of its own.
    if (master_open && !sending && ssh_channel_window_size(channel_) > 0) {
      at(now + std::chrono::milliseconds(50));
    }
    int timeout = -1;
    if (wake) {
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count() + 1, 0,
          60000));
    }
    if (ssh_event_dopoll(event_, timeout) == SSH_ERROR) peer_gone = true;
    if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
        !ssh_channel_is_open(channel_) || ssh_channel_is_eof(channel_)) {
      peer_gone = true;
    }
    if (peer_gone) {
      end = End::kPeerGone;
      break;
    }
    if (stop_.load()) {
      end = End::kStopped;
      break;
    }
    if (flooded_) {
      end = End::kFlooded;
      break;
    }
    if (dismissed_) {
      dismissed_ = false;
      warned_ = false;
      notice_.clear();
      shown.clear();
      child.Resize(ClientSize());  // the client draws its whole screen again
    }
    if (master_open && !WriteInput(child.Master())) master_open = false;
    pump_output();
    if (peer_gone) {
      end = End::kPeerGone;
      break;
    }
    if (child_ended) {
      end = End::kClientEnded;
      break;
    }

    now = Clock::now();
    if (idle.count() > 0) {
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_key_);
      if (quiet >= idle) {
        end = End::kIdle;
        break;
      }
      if (quiet >= idle - warning) {
        if (!warned_) {
          warned_ = true;
          child.Resize(ClientSize());
        }
        std::string text = fmt::format("quadrel: no key for {}: press a key within {} to stay",
                                       SpokenDuration(quiet.count() / 1000),
                                       SpokenDuration(Seconds(idle - quiet)));
        if (text != shown) {
          shown = text;
          notice_ = NoticeLine(text, size_.rows, size_.columns);
          pump_output();
        }
      }
    }
    if (keepalive.count() > 0 && now >= next_keepalive) {
      next_keepalive = now + keepalive;
      auto silence = PeerSilence();
      if (silence && *silence >= keepalive * config_->keepalive_count) {
        end = End::kNoAnswer;
        break;
      }
      if (!silence || *silence >= keepalive) SendKeepalive();
    }
  }

  if (registered != 0) ssh_event_remove_fd(event_, child.Master());
  ssh_event_remove_fd(event_, child.PidFd());
  notice_.clear();
  if (*end == End::kClientEnded) {
    // The client ended: its last output (the terminal put back) goes out before the status.
    pump_output();
    int status = child.HangUp(config_->hangup_grace);
    Log(Ended(*end, status));
    Finish(status, true);
    return;
  }
  bool peer_there = *end != End::kPeerGone && *end != End::kNoAnswer;
  int status = EndClient(child, peer_there);
  Log(Ended(*end, status));
  if (*end == End::kIdle) {
    WriteLine(
        fmt::format("quadrel: no key pressed for {}, disconnected", SpokenDuration(Seconds(idle))));
  } else if (*end == End::kFlooded) {
    WriteLine("quadrel: too much input at once, disconnected");
  }
  Finish(status, peer_there);
}

// Hangs the client up and, while it ends, reads what it writes to its terminal, so that its
// orderly end never blocks on a terminal nobody reads: passed on to the player while the
// channel takes it and forward holds, else dropped. After the grace, what is left is killed.
int Session::EndClient(PtyProcess& child, bool forward) {
  child.SendHangUp();
  const auto deadline = Clock::now() + config_->hangup_grace;
  char buf[kOutputChunk];
  bool master_open = true;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{child.PidFd(), POLLIN, 0}, {master_open ? child.Master() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) break;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(child.Master(), buf, sizeof buf);
      if (got > 0) {
        if (forward && CanSend(static_cast<std::size_t>(got)) &&
            ssh_channel_write(channel_, buf, static_cast<uint32_t>(got)) == SSH_ERROR) {
          forward = false;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        master_open = false;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) break;  // the client has ended
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return child.HangUp(std::max(left, std::chrono::milliseconds(0)));
}

std::string Session::Ended(End end, int status) const {
  const std::string who = fmt::format("{} from {}", Nickname(user_), address_);
  const std::string how = DescribeStatus(status);
  switch (end) {
    case End::kClientEnded:
      return fmt::format("{} left ({})", who, how);
    case End::kPeerGone:
      return fmt::format("{} hung up ({})", who, how);
    case End::kStopped:
      return fmt::format("{} stopped ({})", who, how);
    case End::kIdle:
      return fmt::format("{} idle for {}, disconnected ({})", who,
                         SpokenDuration(Seconds(config_->idle_timeout)), how);
    case End::kFlooded:
      return fmt::format(
          "{} sent more than {} KiB of input the game had not read, "
          "disconnected ({})",
          who, config_->max_unread_input / 1024, how);
    case End::kNoAnswer:
      return fmt::format("{} did not answer for {:g} s, disconnected ({})", who,
                         (config_->keepalive_interval * config_->keepalive_count).count() / 1000.0,
                         how);
  }
  return who;
}

}  // namespace quadrel::game::ssh
