#include "cmd/quadrel/fault.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <typeinfo>

#include "toolkit/term/restore.h"

namespace quadrel::client {

namespace {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteStderrLine(std::string_view line) { WriteStderr(std::string(line) + "\n"); }

// What the fault catcher needs; set once the configuration is loaded.
struct FaultContext {
  ClientState* state = nullptr;
  std::function<std::expected<void, Error>()> save_config;
};
std::atomic<FaultContext*> g_fault{nullptr};

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && out ? out : name;
  std::free(out);
  return s;
}

// The fault catcher. The main task's body is noexcept, so an exception that would leave it
// ends here before anything is unwound: the trace shows where it was thrown. Exceptions that
// leave other threads end here too.
[[noreturn]] void CatchFault() {
  void* frames[128];
  int depth = ::backtrace(frames, 128);
  std::string what = "unknown fault";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = Demangle(typeid(ex).name()) + ": " + ex.what();
    } catch (...) {
      if (const std::type_info* t = abi::__cxa_current_exception_type()) what = Demangle(t->name());
    }
  }
  if (FaultContext* ctx = g_fault.load()) {
    // The faulting thread may hold any lock: give the terminal back through the lock-free
    // restore hook rather than by stopping the application.
    if (ctx->state->MarkStopped()) term::RestoreTerminal();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (auto saved = ctx->save_config(); !saved)
      WriteStderrLine("warning: failed to save configuration: " + saved.error().What());
  }
  WriteStderr("\n\n");
  ::backtrace_symbols_fd(frames, depth, 2);
  WriteStderr("\n\n");
  WriteStderrLine("caught panic: " + what);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void InstallFaultCatcher() { std::set_terminate(CatchFault); }

void SetFaultContext(ClientState* state, std::function<std::expected<void, Error>()> save_config) {
  static FaultContext context;
  context.state = state;
  context.save_config = std::move(save_config);
  g_fault.store(state ? &context : nullptr);
}

}  // namespace quadrel::client
