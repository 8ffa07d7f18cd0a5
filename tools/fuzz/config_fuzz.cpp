// Arbitrary bytes as a configuration file. Checks, besides memory safety: a text that reads
// as a configuration is written back, and what is written reads back to the same record and
// is written identically again; edited line by line (a new name, a key more for one action),
// it reads back with exactly those changes, or the edit refuses. The key names are then bound
// as at start-up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quadrel/config.h"
#include "cmd/quadrel/config_edit.h"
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

  const std::string text_in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> drops = {"Space"};
  if (auto it = config->Input.find("hard-drop"); it != config->Input.end()) {
    drops = it->second;
    drops.push_back("Space");
  }
  if (auto edited = client::EditConfigText(
          text_in, {{{"name"}, std::string("fuzz")}, {{"input", "hard-drop"}, drops}})) {
    auto read = client::ParseConfig(*edited);
    Check(read.has_value());
    client::AppConfig want = *config;
    want.Name = "fuzz";
    want.Input["hard-drop"] = drops;
    Check(*read == want);
  }

  keybinding::ActionHandlers handlers;
  for (auto action : event::PieceActions) {
    handlers[std::string(action)] = [](const term::KeyEvent& ev) { return ev; };
  }
  keybinding::Configuration table;
  (void)client::setKeyBinds(*config, table, handlers);
  return 0;
}
