#include "pkg/net/conn_stream.h"

#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/clock/asio_clock.h"

namespace quadrel::game {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kStreamReadChunk = 16 * 1024;

asio::io_context* ContextOf(const asio::any_io_executor& ex) {
  const auto* io_ex = ex.target<asio::io_context::executor_type>();
  return io_ex ? &io_ex->context() : nullptr;
}

bool OneThread(asio::io_context* io) { return io && clock::IsOneThread(*io); }

}  // namespace

template <typename T>
struct ConnStream::OpAllocator {
  using value_type = T;
  explicit OpAllocator(OpMemory& m) : mem(&m) {}
  template <typename U>
  OpAllocator(const OpAllocator<U>& o) : mem(o.mem) {}
  T* allocate(std::size_t n) { return static_cast<T*>(mem->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { mem->Deallocate(p); }
  bool operator==(const OpAllocator& o) const { return mem == o.mem; }
  OpMemory* mem;
};

void* ConnStream::OpMemory::Allocate(std::size_t n) {
  if (n <= sizeof(room_) && !used_.exchange(true, std::memory_order_acquire)) return room_;
  return ::operator new(n);
}

void ConnStream::OpMemory::Deallocate(void* p) {
  if (p == room_) {
    used_.store(false, std::memory_order_release);
  } else {
    ::operator delete(p);
  }
}

ConnStream::ConnStream(Socket socket, std::size_t max_line)
    : io_(ContextOf(socket.get_executor())), socket_(std::move(socket)), lines_(max_line) {
  std::lock_guard lock(mu_);
  PlaceL(io_);
}

// The socket's work runs one at a time: on its io_context's own executor where one thread
// runs that context, on a strand of it otherwise.
void ConnStream::PlaceL(asio::io_context* io) {
  QUADREL_ASSERT_HELD(mu_);
  io_ = io;
  const bool one = OneThread(io);
  strand_ = one ? socket_->get_executor() : asio::make_strand(socket_->get_executor());
  own_thread_io_.store(one ? io : nullptr, std::memory_order_release);
}

bool ConnStream::SameThread(asio::io_context* io, const clock::Clock& clock) {
  return OneThread(io) && clock::AsioContextOf(clock) == io;
}

void ConnStream::Start(const std::shared_ptr<StreamHooks>& hooks) {
  hooks_ = hooks;
  Post([this, hooks] { Pump(hooks); });
}

bool ConnStream::OnStreamThread() const {
  // The stream's io changes only on the stream's thread, so what is read here holds while
  // this thread runs.
  asio::io_context* io = own_thread_io_.load(std::memory_order_acquire);
  return io && io->get_executor().running_in_this_thread();
}

asio::io_context* ConnStream::Io() const {
  std::lock_guard lock(mu_);
  return io_;
}

void ConnStream::Resume() {
  if (auto hooks = hooks_.lock()) Post([this, hooks] { Pump(hooks); });
}

// ---- Reading --------------------------------------------------------------------------

void ConnStream::Pump(const std::shared_ptr<StreamHooks>& hooks) {
  if (reading_) return;  // its completion pumps
  LineSource source(lines_);
  switch (hooks->Lines(source)) {
    case StreamHooks::Verdict::kStop:
      return;
    case StreamHooks::Verdict::kPause:
      // Nothing is read while paused, so a move can go ahead at once.
      if (moving_.load()) TryMove(hooks);
      return;
    case StreamHooks::Verdict::kMore:
      break;
  }
  switch (source.Status()) {
    case LineSplitter::Status::kLine:  // (the hooks take every line before kMore)
    case LineSplitter::Status::kNeedMore:
      if (failed_) return hooks->End();
      if (moving_.load()) return TryMove(hooks);
      return ReadMore(hooks);
    case LineSplitter::Status::kTooLong:
    case LineSplitter::Status::kEnd:
      return hooks->End();
  }
}

void ConnStream::ReadMore(std::shared_ptr<StreamHooks> hooks) {
  std::span<char> room = lines_.Prepare(kStreamReadChunk);
  reading_ = true;
  socket_->async_read_some(
      asio::buffer(room.data(), room.size()),
      asio::bind_allocator(
          OpAllocator<void>(read_op_),
          asio::bind_executor(strand_, [this, hooks = std::move(hooks)](
                                           boost::system::error_code ec, std::size_t n) {
            reading_ = false;
            lines_.Commit(n);
            bytes_read_.fetch_add(n, std::memory_order_relaxed);
            if (ec == asio::error::eof) {
              lines_.Finish();
            } else if (ec == asio::error::operation_aborted && cancelled_) {
              // Stopped for a move: what was read is kept, reading goes on after it.
            } else if (ec) {
              failed_ = true;
            }
            Pump(hooks);
          })));
}

// ---- Closing --------------------------------------------------------------------------

void ConnStream::Close() {
  auto hooks = hooks_.lock();
  std::lock_guard lock(mu_);
  moving_ = false;     // a move under way gives up
  if (!hooks) return;  // never started: the socket closes with the stream
  PostL([this, hooks] {
    boost::system::error_code ec;
    socket_->shutdown(asio::socket_base::shutdown_both, ec);
    socket_->close(ec);
  });
}

// ---- Moving ---------------------------------------------------------------------------

bool ConnStream::Move(asio::io_context& to, MoveDone done) {
  auto hooks = hooks_.lock();
  std::lock_guard lock(mu_);
  if (!hooks || moving_ || !io_ || io_ == &to) return false;
  moving_ = true;
  move_to_ = &to;
  move_done_ = std::move(done);
  PostL([this, hooks] { TryMove(hooks); });
  return true;
}

void ConnStream::TryMove(const std::shared_ptr<StreamHooks>& hooks) {
  {
    std::lock_guard lock(mu_);
    if (!moving_) {  // given up
      move_to_ = nullptr;
      move_done_ = nullptr;
      return;
    }
  }
  if (writing_) return;  // its completion comes back here
  if (reading_) {
    // The completion (aborted, or with what was read meanwhile) pumps and comes back.
    if (!cancelled_) {
      cancelled_ = true;
      boost::system::error_code ec;
      socket_->cancel(ec);
    }
    return;
  }
  Transfer(hooks);
}

// Nothing is outstanding on the socket: it goes to the new io_context; the owner moves its
// own work there (done) before the stream goes on from where it stopped.
void ConnStream::Transfer(const std::shared_ptr<StreamHooks>& hooks) {
  asio::io_context* to;
  MoveDone done;
  {
    std::lock_guard lock(mu_);
    to = std::exchange(move_to_, nullptr);
    done = std::move(move_done_);
  }
  boost::system::error_code ec;
  const auto protocol = socket_->local_endpoint(ec).protocol();
  int fd = -1;
  if (!ec) fd = socket_->release(ec);
  if (!ec) {
    socket_.emplace(*to);
    socket_->assign(protocol, fd, ec);
    if (ec) ::close(fd);
  }
  cancelled_ = false;
  if (ec) {
    {
      std::lock_guard lock(mu_);
      moving_ = false;
    }
    return hooks->End();
  }
  done(*to);
  {
    std::lock_guard lock(mu_);
    PlaceL(to);
    ++gen_;  // tasks queued on the old strand follow
    moving_ = false;
  }
  Post([this, hooks] { Pump(hooks); });
}

}  // namespace quadrel::game
