#pragma once
// For tests that must see a thread wait on a lock or a condition: instead of sleeping and
// taking "it has not finished yet" for "it waits", ask the kernel whether the thread is
// blocked in a futex, and on which word. A lock or condition variable that is a member of an
// object keeps its futex word inside the object, so a wait on the word inside it is a wait
// on that object's lock or condition. Linux only (/proc/self/task/TID/syscall).

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <ios>
#include <string>
#include <thread>

namespace quadrel::base::testing {

// The calling thread's kernel id: a thread tells it to the test that watches it.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while thread tid of this process is blocked in a futex call on a word within
// [object, object + size).
inline bool BlockedOnFutexIn(pid_t tid, const void* object, std::size_t size) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::uintptr_t word = 0;
  in >> number >> std::hex >> word;  // "running" or "-1 ..." when not in a system call
  const auto begin = reinterpret_cast<std::uintptr_t>(object);
  return in && number == SYS_futex && word >= begin && word < begin + size;
}

// Waits (in real time, up to the deadline) until thread tid blocks on a futex within the
// object or done() turns true; true when it was seen blocked first.
template <typename Done>
bool BlocksOnFutexIn(pid_t tid, const void* object, std::size_t size, Done done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (BlockedOnFutexIn(tid, object, size)) return true;
    if (done()) return false;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace quadrel::base::testing
