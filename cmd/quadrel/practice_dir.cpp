/*
 * Makes a private directory for the practice socket and checks on a timer that both are still the
 * files first recorded. Start stores the device and inode numbers of the directory and its socket,
 * and Check compares them with what the paths name now. On a mismatch Check makes another
 * directory, has the server listen there and records that pair in turn. The timer's callback and
 * Stop share this state, so both take mu_.
 */
#include "cmd/quadrel/practice_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "cmd/quadrel/client_state.h"
#include "pkg/base/temp_dir.h"
#include "toolkit/markup.h"

namespace quadrel::client {

std::expected<std::string, Error> MakePracticeDirectory(const std::string& root) {
  const std::filesystem::path base = root.empty() ? SocketTempRoot() : std::filesystem::path(root);
  // mkdtemp makes it 0700: only this user can reach the practice socket.
  auto made = MakeTempDir(base, kPracticeDirPrefix);
  if (!made) return std::unexpected(made.error());
  return made->string();
}

std::string PracticeSocketPath(const std::string& dir) {
  return dir + "/" + std::string(kPracticeSocketName);
}

std::shared_ptr<PracticeWatch> PracticeWatch::Start(ClientState& state,
                                                    std::shared_ptr<clock::Clock> clock,
                                                    std::string root, const std::string& dir,
                                                    Relisten relisten) {
  auto watch = std::make_shared<PracticeWatch>(state, std::move(clock), std::move(root),
                                               std::move(relisten));
  // Held until timer_ is set, so a check that fires early waits and finds the timer's id already
  // stored.
  std::lock_guard lock(watch->mu_);
  if (!watch->RecordL(dir)) return watch;  // already gone: nothing to tell apart later
  // The callback holds a weak pointer: a shared one would let the timer keep the watch alive, and
  // the destructor that cancels it would not run.
  std::weak_ptr<PracticeWatch> weak = watch;
  watch->timer_ = watch->clock_->RunEvery(kPracticeDirCheck, [weak] {
    if (auto w = weak.lock()) w->Check();
  });
  return watch;
}

PracticeWatch::PracticeWatch(ClientState& state, std::shared_ptr<clock::Clock> clock,
                             std::string root, Relisten relisten)
    : state_(state),
      clock_(std::move(clock)),
      root_(std::move(root)),
      relisten_(std::move(relisten)) {}

PracticeWatch::~PracticeWatch() {
  if (timer_ != clock::kNoTimer) clock_->Cancel(timer_);
}

bool PracticeWatch::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (timer_ != clock::kNoTimer) clock_->Cancel(timer_);
  timer_ = clock::kNoTimer;
  // dir_ is empty after a failed record or replacement; the answer is then false, as there is
  // nothing to remove.
  return !dir_.empty() && IntactL();
}

namespace {

bool StatIs(const std::string& path, mode_t type, struct stat& st) {
  // lstat does not follow symbolic links, so a link at the path fails the type test even when it
  // points to the original.
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

bool PracticeWatch::Identity::Is(const std::string& path, mode_t type) const {
  struct stat st {};
  return StatIs(path, type, st) && st.st_dev == dev && st.st_ino == ino;
}

bool PracticeWatch::RecordL(const std::string& dir) {
  struct stat d {
  }, s{};
  if (!StatIs(dir, S_IFDIR, d) || !StatIs(PracticeSocketPath(dir), S_IFSOCK, s)) {
    dir_.clear();
    return false;
  }
  // Set only once both files were read, so a non-empty dir_ means both identities are valid.
  dir_ = dir;
  dir_id_ = {d.st_dev, d.st_ino};
  socket_id_ = {s.st_dev, s.st_ino};
  return true;
}

bool PracticeWatch::IntactL() const {
  return dir_id_.Is(dir_, S_IFDIR) && socket_id_.Is(PracticeSocketPath(dir_), S_IFSOCK);
}

void PracticeWatch::Check() {
  std::lock_guard lock(mu_);
  if (stopped_ || dir_.empty() || IntactL()) return;
  const std::string lost = dir_;
  // Our directory with only its socket gone goes too; a directory that replaced ours stays.
  if (dir_id_.Is(lost, S_IFDIR)) {
    std::error_code ignored;
    std::filesystem::remove_all(lost, ignored);
  }
  std::string line = "* The practice server's socket directory " + toolkit::Escape(lost) +
                     " was removed or replaced; this game goes on";
  auto made = MakePracticeDirectory(root_);
  std::expected<void, Error> listening;
  if (made) {
    listening = relisten_(PracticeSocketPath(*made));
    // Recording comes after listening because RecordL must find the new socket; the next check
    // then compares against the new pair.
    if (listening && RecordL(*made)) {
      state_.ExchangePracticeDirectory(*made);
      state_.LogMessage(line + ", and the server listens again in " + toolkit::Escape(*made));
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(*made, ignored);
  }
  // Nothing left to watch or remove; the next practice game tries afresh.
  const Error why = !made        ? made.error()
                    : !listening ? listening.error()
                                 : Error{"the new socket is gone"};
  dir_.clear();
  state_.ExchangePracticeDirectory("");
  // With dir_ empty further ticks would do nothing. Clearing the id below keeps Stop and the
  // destructor from cancelling again.
  clock_->Cancel(timer_);
  timer_ = clock::kNoTimer;
  state_.LogMessage(line + "; no new one could be made: " + toolkit::Escape(why.What()));
}

}  // namespace quadrel::client
