#pragma once
// The practice server's private directory. The practice connection is an open socket and
// keeps working when someone removes the directory (a temporary-file cleaner, a user), but
// the socket path is gone for anyone else, and the path may later name something that is
// not ours. So while a practice game runs its directory is checked every second: when it or
// its socket is gone or replaced, the player is told in the message view, the server listens
// again in a fresh private directory, and only a directory still known to be ours is ever
// removed.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"

namespace quadrel::client {

class ClientState;

inline constexpr std::string_view kPracticeSocketName = "quadrel.sock";
inline constexpr std::string_view kPracticeDirPrefix = "quadrel";
inline constexpr clock::Duration kPracticeDirCheck = std::chrono::seconds(1);

// A fresh directory "quadrelXXXXXX" (mode 0700) under root, or when root is empty under the
// system's temporary directory (/tmp when $TMPDIR is too long for the socket's path).
std::expected<std::string, Error> MakePracticeDirectory(const std::string& root);
// dir + "/quadrel.sock".
std::string PracticeSocketPath(const std::string& dir);

class PracticeWatch : public std::enable_shared_from_this<PracticeWatch> {
 public:
  // Makes the practice server listen on a new socket path (the old listener is the
  // callee's to close).
  using Relisten = std::function<std::expected<void, Error>(const std::string& socket)>;

  // Watches dir (recorded in state as the practice directory, its socket listening) on
  // clock; new directories are made under root. Messages go to state's message view.
  static std::shared_ptr<PracticeWatch> Start(ClientState& state,
                                              std::shared_ptr<clock::Clock> clock, std::string root,
                                              const std::string& dir, Relisten relisten);
  PracticeWatch(ClientState& state, std::shared_ptr<clock::Clock> clock, std::string root,
                Relisten relisten);
  ~PracticeWatch();
  PracticeWatch(const PracticeWatch&) = delete;
  PracticeWatch& operator=(const PracticeWatch&) = delete;

  // Ends the checks; a check running on the clock's thread finishes first. Then gives
  // whether the directory recorded in state is still the one this watch made (only then
  // may it be removed). Not on the clock's thread.
  bool Stop();

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    // path is a file of this type and is this very file.
    bool Is(const std::string& path, mode_t type) const;
  };
  // The directory and its socket as they were made; false when either cannot be read.
  bool RecordL(const std::string& dir);
  bool IntactL() const;
  void Check();

  ClientState& state_;
  const std::shared_ptr<clock::Clock> clock_;
  const std::string root_;
  const Relisten relisten_;

  std::mutex mu_;  // guards what follows; held for a whole check
  bool stopped_ = false;
  clock::TimerId timer_ = clock::kNoTimer;
  std::string dir_;
  Identity dir_id_, socket_id_;
};

}  // namespace quadrel::client
