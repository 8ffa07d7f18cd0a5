#pragma once
// Mutexes that know which thread holds them, so that an operation named ...L ("the caller
// holds the lock") can check its caller: QUADREL_ASSERT_HELD(mu) at its top aborts, naming
// the operation, when the calling thread does not hold mu.
//
// The checks are on when QUADREL_LOCK_CHECKS is 1 (the build sets it for Debug and the
// sanitizer builds; without it, for builds without NDEBUG). With them off the wrappers are
// a plain std::mutex / std::shared_mutex: same size, and every call inlines to the same
// call of the standard mutex; the assertion expands to nothing and evaluates nothing.
//
// Both work with std::lock_guard, std::unique_lock and std::scoped_lock (and the shared one
// with std::shared_lock). A condition variable waits on them as std::condition_variable_any,
// which unlocks and locks again through the wrapper and so keeps the owner right; plain
// std::condition_variable does not accept them.
//
// The owner is an atomic read and written with relaxed order: only the holder writes its own
// identity (after locking) and clears it (before unlocking), so a thread reads its own
// identity exactly when it holds the lock, and no read races with a write.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <thread>

#ifndef QUADREL_LOCK_CHECKS
#ifdef NDEBUG
#define QUADREL_LOCK_CHECKS 0
#else
#define QUADREL_LOCK_CHECKS 1
#endif
#endif

#if QUADREL_LOCK_CHECKS
// Aborts unless the calling thread holds m (anything with AssertHeld(std::source_location)).
#define QUADREL_ASSERT_HELD(m) (m).AssertHeld(std::source_location::current())
#else
#define QUADREL_ASSERT_HELD(m) static_cast<void>(0)
#endif

namespace quadrel::base {

// Prints where a lock was expected and was not held, then aborts.
[[noreturn]] inline void LockNotHeld(std::source_location where) {
  std::fprintf(stderr, "%s:%u: %s: the calling thread does not hold the lock\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

#if QUADREL_LOCK_CHECKS
namespace detail {

// The thread holding a lock exclusively; the empty identity when none does.
class Owner {
 public:
  void Set() { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void Clear() { id_.store(std::thread::id(), std::memory_order_relaxed); }
  bool IsCaller() const {
    return id_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> id_{};
};

}  // namespace detail
#endif

// A std::mutex that knows its owner when lock checks are on.
class OwnedMutex {
 public:
  void lock() {
    mu_.lock();
    Own();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    Own();
    return true;
  }
  void unlock() {
    Disown();
    mu_.unlock();
  }
  // Aborts unless the calling thread holds the lock; nothing without lock checks.
  void AssertHeld(std::source_location where = std::source_location::current()) const {
#if QUADREL_LOCK_CHECKS
    if (!owner_.IsCaller()) LockNotHeld(where);
#else
    static_cast<void>(where);
#endif
  }

 private:
  void Own() {
#if QUADREL_LOCK_CHECKS
    owner_.Set();
#endif
  }
  void Disown() {
#if QUADREL_LOCK_CHECKS
    owner_.Clear();
#endif
  }

  std::mutex mu_;
#if QUADREL_LOCK_CHECKS
  detail::Owner owner_;
#endif
};

// A std::shared_mutex that knows its exclusive owner when lock checks are on. Shared holds
// are not recorded: AssertHeld asks for the exclusive lock.
class OwnedSharedMutex {
 public:
  void lock() {
    mu_.lock();
    Own();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    Own();
    return true;
  }
  void unlock() {
    Disown();
    mu_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }
  // Aborts unless the calling thread holds the lock exclusively; nothing without checks.
  void AssertHeld(std::source_location where = std::source_location::current()) const {
#if QUADREL_LOCK_CHECKS
    if (!owner_.IsCaller()) LockNotHeld(where);
#else
    static_cast<void>(where);
#endif
  }

 private:
  void Own() {
#if QUADREL_LOCK_CHECKS
    owner_.Set();
#endif
  }
  void Disown() {
#if QUADREL_LOCK_CHECKS
    owner_.Clear();
#endif
  }

  std::shared_mutex mu_;
#if QUADREL_LOCK_CHECKS
  detail::Owner owner_;
#endif
};

#if !QUADREL_LOCK_CHECKS
static_assert(sizeof(OwnedMutex) == sizeof(std::mutex) &&
              alignof(OwnedMutex) == alignof(std::mutex));
static_assert(sizeof(OwnedSharedMutex) == sizeof(std::shared_mutex) &&
              alignof(OwnedSharedMutex) == alignof(std::shared_mutex));
#endif

}  // namespace quadrel::base
