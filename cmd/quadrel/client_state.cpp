/*
 * Carries values and requests between the client's threads under three separate mutexes: mu_ for
 * the published values, join_mu_ for the join queue, shutdown_mu_ for the shutdown flag. Getters
 * copy a value out before the lock is released; the Exchange methods hand the old value back, so
 * the caller stops or destroys it with no lock held. A session id from BeginSession is the ticket
 * that PublishGame and EndSession check, which lets late work for an earlier session fall away.
 * Where two locks are needed, join_mu_ is taken first, then mu_.
 */
#include "cmd/quadrel/client_state.h"

#include <utility>

#include "cmd/quadrel/countdown.h"

#include "pkg/wire/version.h"

namespace quadrel::client {

ClientState::ClientState() : version_(game::kVersion) {}
ClientState::~ClientState() = default;

std::string ClientState::ServerAddress() const {
  std::lock_guard lock(mu_);
  return server_address_;
}
void ClientState::SetServerAddress(std::string address) {
  std::lock_guard lock(mu_);
  server_address_ = std::move(address);
}

std::string ClientState::Nickname() const {
  std::lock_guard lock(mu_);
  return nickname_;
}
void ClientState::SetNickname(std::string name) {
  std::lock_guard lock(mu_);
  nickname_ = std::move(name);
}

std::string ClientState::TakeCustomMatrix() {
  std::lock_guard lock(mu_);
  // The exchange leaves a definite empty string behind, which a bare move would not promise, so a
  // second call gives empty text.
  return std::exchange(custom_matrix_, std::string());
}
void ClientState::SetCustomMatrix(std::string cells) {
  std::lock_guard lock(mu_);
  custom_matrix_ = std::move(cells);
}

std::shared_ptr<game::Game> ClientState::JoinedGame() const {
  std::lock_guard lock(mu_);
  return joined_game_;
}
void ClientState::SetJoinedGame(std::shared_ptr<game::Game> game) {
  // If this was the last reference, the game's destructor runs here; under mu_, which is not
  // recursive, a call from it back into this object would deadlock.
  std::shared_ptr<game::Game> old;  // released outside the lock
  {
    std::lock_guard lock(mu_);
    old = std::exchange(joined_game_, std::move(game));
  }
}

std::shared_ptr<game::Conn> ClientState::Connection() const {
  std::lock_guard lock(mu_);
  return conn_;
}
void ClientState::SetConnection(std::shared_ptr<game::Conn> conn) {
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
}

std::shared_ptr<game::Server> ClientState::PracticeServer() const {
  std::lock_guard lock(mu_);
  return practice_server_;
}
std::shared_ptr<game::Server> ClientState::ExchangePracticeServer(
    std::shared_ptr<game::Server> server) {
  std::lock_guard lock(mu_);
  return std::exchange(practice_server_, std::move(server));
}

std::shared_ptr<GamePause> ClientState::Pause() const {
  std::lock_guard lock(mu_);
  return pause_;
}

void ClientState::SetPause(std::shared_ptr<GamePause> pause) {
  std::lock_guard lock(mu_);
  pause_ = std::move(pause);
}

std::shared_ptr<PracticeBots> ClientState::ExchangePracticeBots(
    std::shared_ptr<PracticeBots> bots) {
  std::lock_guard lock(mu_);
  return std::exchange(practice_bots_, std::move(bots));
}

std::shared_ptr<PracticeWatch> ClientState::ExchangePracticeWatch(
    std::shared_ptr<PracticeWatch> watch) {
  std::lock_guard lock(mu_);
  return std::exchange(practice_watch_, std::move(watch));
}

std::string ClientState::PracticeDirectory() const {
  std::lock_guard lock(mu_);
  return practice_dir_;
}
std::string ClientState::ExchangePracticeDirectory(std::string dir) {
  std::lock_guard lock(mu_);
  return std::exchange(practice_dir_, std::move(dir));
}

Session ClientState::CurrentSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

std::uint64_t ClientState::BeginSession(Session s) {
  std::lock_guard lock(mu_);
  // Any id the caller put in s is overwritten. Counting up before use makes the first id 1, which
  // keeps 0 free to mean no session.
  s.id = ++last_session_;
  session_ = std::move(s);
  joined_.store(true);
  return session_.id;
}

bool ClientState::EndSession(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // With no session the stored id is 0, so without the first test a call with 0 would match and
  // report success. If session 3 has replaced 2, a late EndSession(2) gives false and leaves 3 and
  // its joined flag alone.
  if (id == 0 || session_.id != id) return false;
  // Only the session record is reset: the joined game, pause and countdown stay until their own
  // setters replace them, and last_session_ keeps counting so that ids are not reused.
  session_ = Session{};
  joined_.store(false);
  return true;
}

bool ClientState::PublishGame(std::uint64_t id, std::shared_ptr<game::Game> game) {
  // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
  // free by the time the old game is let go.
  std::shared_ptr<game::Game> old;  // released outside the lock
  std::lock_guard lock(mu_);
  if (id == 0 || session_.id != id) return false;
  old = std::exchange(joined_game_, std::move(game));
  return true;
}

std::shared_ptr<MatchCountdown> ClientState::Countdown() const {
  std::lock_guard lock(mu_);
  return countdown_;
}

std::shared_ptr<MatchCountdown> ClientState::ExchangeCountdown(
    std::shared_ptr<MatchCountdown> countdown) {
  std::lock_guard lock(mu_);
  return std::exchange(countdown_, std::move(countdown));
}

bool ClientState::RequestJoin(JoinRequest request) {
  std::unique_lock lock(join_mu_);
  join_cv_.wait(lock, [&] { return joins_closed_ || joins_.size() < kJoinQueueSize; });
  if (joins_closed_) return false;
  joins_.push_back(std::move(request));
  // Readers and writers wait on the same condition variable, so waking just one could pick a
  // writer that cannot go on and leave the reader asleep.
  join_cv_.notify_all();
  return true;
}

bool ClientState::TryRequestJoin(JoinRequest request) {
  std::lock_guard lock(join_mu_);
  // The test is >= because PostJoinEvent can push the queue past its size: with 10 requests and 2
  // events it holds 12, and three must be taken before a new request fits.
  if (joins_closed_ || joins_.size() >= kJoinQueueSize) return false;
  joins_.push_back(std::move(request));
  join_cv_.notify_all();
  return true;
}

std::optional<JoinRequest> ClientState::NextJoin() {
  std::unique_lock lock(join_mu_);
  join_cv_.wait(lock, [&] { return joins_closed_ || !joins_.empty(); });
  // Tested on emptiness rather than on the closed flag, so requests queued before CloseJoins are
  // still delivered.
  if (joins_.empty()) return std::nullopt;
  JoinRequest r = std::move(joins_.front());
  joins_.pop_front();
  join_cv_.notify_all();  // a writer may wait for room
  return r;
}

void ClientState::CloseJoins() {
  std::lock_guard lock(join_mu_);
  joins_closed_ = true;
  join_cv_.notify_all();
}

std::size_t ClientState::QueuedJoins() const {
  std::lock_guard lock(join_mu_);
  return joins_.size();
}

bool ClientState::PostJoinEvent(JoinRequest request) {
  std::lock_guard lock(join_mu_);
  if (joins_closed_) return false;
  joins_.push_back(std::move(request));
  join_cv_.notify_all();
  return true;
}

bool ClientState::WaitForJoinOr(const std::function<bool()>& ready) {
  std::unique_lock lock(join_mu_);
  join_cv_.wait(lock, [&] {
    // The news of a session that is over (its link ending after it) changes nothing: it
    // must not make the current join give up. Lock order: the queue's, then mu_.
    const std::uint64_t current = CurrentSession().id;
    // With session 4 current, a kEnded for 3 is erased, while a kLeave with session 0 stays and
    // ends the wait.
    std::erase_if(joins_, [current](const JoinRequest& r) {
      return r.kind != JoinKind::kJoin && r.session != 0 && r.session != current;
    });
    // Closing the queue is no way out of this wait: once it is closed and empty, only ready() can
    // end it. As ready runs under join_mu_, it must not call the queue's methods.
    return !joins_.empty() || ready();
  });
  // Asked again, so a result that is there wins over a request queued at the same time; that
  // request stays for NextJoin.
  return ready();
}

// Taking and dropping the lock closes the gap between a waiter's check of ready() and its going to
// sleep: the notification cannot fall in between and be lost.
void ClientState::NotifyJoinWaiter() {
  { std::lock_guard lock(join_mu_); }
  join_cv_.notify_all();
}

void ClientState::RequestShutdown() {
  std::lock_guard lock(shutdown_mu_);
  shutdown_ = true;
  shutdown_cv_.notify_all();
}
void ClientState::WaitForShutdown() {
  std::unique_lock lock(shutdown_mu_);
  // The flag is never cleared, so a wait that begins after the request returns at once.
  shutdown_cv_.wait(lock, [&] { return shutdown_; });
}
bool ClientState::ShutdownRequested() const {
  std::lock_guard lock(shutdown_mu_);
  return shutdown_;
}

void ClientState::Redraw(event::DrawObject what) const {
  // The sink is copied out and called without mu_, so it may use this object's getters itself.
  event::DrawSink sink = DrawSink();
  if (sink) sink(what);
}
void ClientState::SetDrawSink(event::DrawSink sink) {
  std::lock_guard lock(mu_);
  draw_ = std::move(sink);
}
event::DrawSink ClientState::DrawSink() const {
  std::lock_guard lock(mu_);
  return draw_;
}

void ClientState::LogMessage(std::string line) const {
  game::LogSink sink = MessageSink();
  if (sink) sink(std::move(line));
}
void ClientState::SetMessageSink(game::LogSink sink) {
  std::lock_guard lock(mu_);
  messages_ = std::move(sink);
}
game::LogSink ClientState::MessageSink() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::string ClientState::ConfigPath() const {
  std::lock_guard lock(mu_);
  return config_path_;
}
void ClientState::SetConfigPath(std::string path) {
  std::lock_guard lock(mu_);
  config_path_ = std::move(path);
}

}  // namespace quadrel::client
