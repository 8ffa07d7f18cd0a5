// Arbitrary bytes as a configuration file. Checks, besides memory safety: a text that reads
// as a configuration is written back, and what is written reads back to the same record and
// is written identically again. The key names are then bound as at start-up.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/quadrel/config.h"
#include "tools/fuzz/fuzz_check.h"

using quadrel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quadrel;
  auto config = client::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto text = client::MarshalConfig(*config);
  Check(text.has_value());
  auto back = client::ParseConfig(*text);
  Check(back.has_value());
  Check(*back == *config);
  Check(client::MarshalConfig(*back) == text);

  keybinding::ActionHandlers handlers;
  for (auto action : event::PieceActions) {
    handlers[std::string(action)] = [](const term::KeyEvent& ev) { return ev; };
  }
  keybinding::Configuration table;
  (void)client::setKeyBinds(*config, table, handlers);
  return 0;
}
