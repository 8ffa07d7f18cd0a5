#pragma once
// The configurations of players known by their public key, one file each in one directory,
// kept to a number of files: when a new one passes it, the least recently used files that
// no session holds are removed. A file's modification time is its last use (a login marks
// it, the client's save at exit too). Thread-safe.

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/log/log.h"

namespace quadrel::game::ssh {

inline constexpr int kDefaultMaxPlayerFiles = 5000;

class PlayerFiles {
 public:
  PlayerFiles(std::string dir, int max_files, LogSink log = {});

  struct Claim {
    std::string path;
    bool created = false;  // made by this claim: the player is new
  };
  // The file of the key with this SHA-256 hash, made (an empty map) when missing and marked
  // as used now; no trimming removes it until Release(path).
  std::expected<Claim, Error> Take(std::string_view key_sha256);
  void Release(const std::string& path);

  // Files in the directory that look like players' files.
  int Count() const;

 private:
  void TrimL();
  const std::string dir_;
  const int max_files_;
  const LogSink log_;
  mutable std::mutex mu_;
  std::map<std::string, int> held_;  // guarded by mu_: path -> sessions holding it
};

// The name saved in a player's configuration file ("name:" at the top), or empty when there
// is none or the file cannot be read.
std::string SavedName(const std::string& path);

}  // namespace quadrel::game::ssh
