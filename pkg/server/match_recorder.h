#pragma once
// The server's recorder of finished matches (--record DIR): an observer of every game's
// matches (pkg/game/match_observer.h) that hands what it sees to a writer thread of its own,
// so that no game's strand ever waits for the disk. The writer keeps one temporary file per
// running match in the directory (and at most one chunk of it in memory, match_file.h),
// renames it once the match has ended and keeps the directory under its cap (pkg/replay).
//
// The queue to the writer is bounded by bytes: when the disk falls that far behind, the
// matches whose lines no longer fit are dropped (their files removed, the log told), never
// the game slowed. A match abandoned before its end leaves no file.
//
// Locking: mu_ guards the games' matches and the queue; it is a leaf, taken under a game's
// lock and never held while waiting for anything but itself. The writer's files and the
// directory belong to the writer thread; what the debug page reads is copied under mu_.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/game/match_observer.h"
#include "pkg/log/log.h"
#include "pkg/replay/match_file.h"
#include "pkg/replay/recording.h"
#include "pkg/replay/recording_dir.h"

namespace quadrel::game {

struct RecorderOptions {
  std::filesystem::path dir;
  std::uint64_t cap = replay::kDefaultRecordCap;
  // Bytes waiting for the writer at most.
  std::size_t queue_bytes = 64u << 20;
  // 0: never compress. 3 compresses a match about 30 times at three times the speed of 6,
  // which gains half again in size: the CPU is what a busy server lacks.
  int gzip_level = 3;
  // Test seam: runs on the writer thread before each batch it takes (a disk that is slow).
  std::function<void()> before_batch;
};

struct RecorderFigures {
  std::uint64_t finished = 0;   // matches written this run
  std::uint64_t dropped = 0;    // matches dropped: the writer behind, or a write failed
  std::uint64_t abandoned = 0;  // matches that ended without an end (everyone left)
  std::uint64_t removed = 0;    // files removed for the cap
  std::uint64_t bytes = 0;      // finished recordings in the directory
  std::size_t files = 0;
  std::vector<replay::StoredRecording> recent;  // newest first
};

class MatchRecorder final : public MatchObserver {
  struct PassKey {};

 public:
  // How often the writer takes what waits (sooner when an eighth of the queue's bound waits,
  // or for Flush and Stop).
  static constexpr std::chrono::milliseconds kWriterPeriod{100};
  // Recordings the figures list, newest first.
  static constexpr std::size_t kRecentShown = 20;

  // Opens (or creates) the directory, sweeps a crash's temporary files and starts the writer.
  static std::expected<std::shared_ptr<MatchRecorder>, Error> Start(
      RecorderOptions options, std::shared_ptr<clock::Clock> clock, LogSink log);
  MatchRecorder(PassKey, RecorderOptions options, replay::RecordingDir dir,
                std::shared_ptr<clock::Clock> clock, LogSink log);
  ~MatchRecorder() override;

  // Writes what is queued, abandons the matches still running and ends the writer. Later
  // calls of the observer do nothing.
  void Stop();
  // Waits until the writer has handled everything queued before the call (tests, Stop).
  void Flush();

  RecorderFigures Figures();

  void MatchStartedL(const Game& game) override;
  void PlayfieldsSentL(const Game& game, const std::vector<EncodedCommand>& lines) override;
  void GarbageRoutedL(const Game& game, std::int32_t from, std::int32_t to,
                      std::int64_t lines) override;
  void MatchEndedL(const Game& game, std::string_view winner) override;
  void MatchClosedL(const Game& game) override;

 private:
  struct Item;
  struct Running {
    std::uint64_t id = 0;
    clock::TimePoint start{};
    std::int32_t game_id = 0;
    bool ended = false;  // the end line is queued once the final distribution is
    std::string end_line;
  };

  std::int64_t SinceStart(const Running& r) const;
  // mu_ held. False when the item did not fit: the match is dropped.
  bool PushL(Running& r, Item item);
  void CloseL(const Game& game, bool finish);
  void WriterLoop();
  void Handle(Item& item);

  const RecorderOptions options_;
  const std::shared_ptr<clock::Clock> clock_;
  const LogSink log_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  // Guarded by mu_.
  std::unordered_map<const Game*, Running> running_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t pushed_ = 0, handled_ = 0;
  std::uint64_t flush_to_ = 0;  // Flush waits for the items pushed before it
  bool stopping_ = false;
  RecorderFigures figures_;

  // The writer thread's.
  replay::RecordingDir dir_;
  std::unordered_map<std::uint64_t, std::unique_ptr<replay::MatchFile>> files_;
  std::uint64_t open_bytes_ = 0;  // of the files being written
  std::thread writer_;
};

}  // namespace quadrel::game
