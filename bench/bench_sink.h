#pragma once
// A terminal screen that writes into an in-memory file, so a benchmark can count the bytes of
// each flush.
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "toolkit/term/terminal_screen.h"

namespace quadrel::bench {

class Sink {
 public:
  Sink() : fd_(::memfd_create("bench-sink", MFD_CLOEXEC)) {}
  ~Sink() { ::close(fd_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  int fd() const { return fd_; }
  void Reset() {
    (void)::ftruncate(fd_, 0);
    ::lseek(fd_, 0, SEEK_SET);
  }
  long Bytes() const { return static_cast<long>(::lseek(fd_, 0, SEEK_CUR)); }

 private:
  int fd_;
};

// A screen of w x h at depth writing into sink (input: the same empty file), started.
inline std::unique_ptr<term::Screen> OpenScreen(Sink& sink, int w, int h, term::ColorDepth depth) {
  term::TerminalOptions o;
  o.in_fd = sink.fd();
  o.out_fd = sink.fd();
  o.term = "xterm-256color";
  o.depth = depth;
  o.fallback_size = {w, h};
  o.install_signal_handlers = false;
  auto s = term::NewTerminalScreen(o);
  if (!s->Init()) return nullptr;
  return s;
}

}  // namespace quadrel::bench
