// Edge counters for libFuzzer from g++'s -fsanitize-coverage=trace-pc: every call site
// hashes its return address into a counter. Compiled without coverage itself.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

std::uint8_t counters[1 << 16];

__attribute__((constructor)) void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 16;
  ++counters[pc & (sizeof counters - 1)];
}
