// Preloaded into an ASan build of the server by the load tool (--leak-check): the server
// ends with _Exit, so LeakSanitizer's check at exit never runs; this runs one on the live
// process at each SIGUSR2 instead and says so on standard error.
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>

#include <cstdio>

namespace {

void* LeakCheckWaiter(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    const int leaks = __lsan_do_recoverable_leak_check();
    std::fprintf(stderr, "lsan-probe: leak check done: %s\n", leaks ? "leaks found" : "no leaks");
  }
  return nullptr;
}

__attribute__((constructor)) void StartLeakCheckWaiter() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every later thread inherits the mask
  pthread_t t;
  if (pthread_create(&t, nullptr, LeakCheckWaiter, nullptr) == 0) pthread_detach(t);
}

}  // namespace
