#pragma once
// A trace of the local piece for tests that drive the real client in a real terminal: with
// QUADREL_PIECE_TRACE naming a file, every frame that shows the local playfield with its
// piece somewhere else than the last line said appends one line
//   <monotonic time in microseconds> <leftmost column> <rightmost column> <lowest row>
//   <columns> <pieces placed> <releases: 1 where the terminal reports them, else 0>
// so that a test reads positions and the time at which a frame first showed them. Without the
// variable nothing is opened or written. Application thread.

#include <cstdio>
#include <memory>
#include <string>

#include "pkg/clock/clock.h"

namespace quadrel::mino {
class Matrix;
}

namespace quadrel::client {

inline constexpr const char* kPieceTraceVariable = "QUADREL_PIECE_TRACE";

class PieceTrace {
 public:
  // A trace into the file the variable names; nothing without it, or when it cannot be opened.
  static std::unique_ptr<PieceTrace> FromEnvironment();
  explicit PieceTrace(std::FILE* out);
  ~PieceTrace();
  PieceTrace(const PieceTrace&) = delete;
  PieceTrace& operator=(const PieceTrace&) = delete;

  // After a render of the local playfield: takes its lock and its piece's.
  void Frame(clock::TimePoint now, mino::Matrix& local, bool releases);

 private:
  std::FILE* out_;
  std::string last_;  // the line without its time
};

}  // namespace quadrel::client
