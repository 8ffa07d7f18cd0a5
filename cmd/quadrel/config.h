#pragma once
// The configuration file: the player's name and the keys bound to each piece action, read at
// start-up and written back at exit.
//
//   input:
//     hard-drop:
//     - Up
//     - k
//   name: Anonymous
//   servers:
//   - example.org:1984

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keybinding/table.h"
#include "pkg/base/error.h"
#include "pkg/event/action.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

// The configuration record.
struct AppConfig {
  // Key names bound to each action; when empty, setKeyBinds puts the defaults in.
  std::map<event::GameAction, std::vector<std::string>> Input;
  std::string Name;
  // Servers the player joined by address, the latest first (at most kRememberedServers).
  std::vector<std::string> Servers{};
  bool operator==(const AppConfig&) const = default;
};

inline constexpr std::size_t kRememberedServers = 5;

// Puts address first in config.Servers (once), keeping at most kRememberedServers.
void RememberServer(AppConfig& config, std::string_view address);

// The bindings used when the file has none.
const std::map<event::GameAction, std::vector<std::string>>& DefaultKeyBinds();

// $XDG_CONFIG_HOME/quadrel/config.yaml when that variable holds an absolute path, else
// $HOME/.config/quadrel/config.yaml; empty when there is no home directory either.
std::string defaultConfigPath();
std::string DefaultConfigPathFor(std::string_view xdg_config_home, std::string_view home);

// Reads the file at path into config. A missing file is no error when path is the default
// path (config is left as it is); otherwise "failed to read configuration: %s". Text that is
// not YAML or does not fit the record: "failed to parse configuration: %s". config is changed
// only on success.
std::expected<void, Error> readConfig(const std::string& path, AppConfig& config,
                                      const std::string& default_path = defaultConfigPath());

// The record in a YAML text; the error says what does not fit (line and column first).
// Unknown keys are ignored.
std::expected<AppConfig, Error> ParseConfig(std::string_view text);

// The text saveConfig writes: "input", "name", then "servers" when there are any, actions in
// ascending order, each key name and server "- " at its key's indentation, texts quoted only where
// a YAML reader would take them for something other than text. Fails for text that is not valid
// UTF-8.
std::expected<std::string, Error> MarshalConfig(const AppConfig& config);

// Sets config.Name to nickname and writes the file, creating missing directories (0755,
// failures ignored). The file (0644, or the old file's permissions) is replaced atomically: a
// temporary file in the same directory is written, flushed to disk and renamed over the old
// one, so a failure at any point leaves the old file as it was. Errors:
// "failed to marshal configuration: %s", "failed to write to %s: %s".
std::expected<void, Error> saveConfig(const std::string& path, AppConfig& config,
                                      std::string_view nickname);

// Puts the default bindings into an empty config.Input, then binds every key name of it to its
// action's handler (action names in any case). Errors: "failed to set keybind for %s: unknown
// action", "failed to set keybind %s for %s: %s". The first error ends the work; bindings made
// before it stay.
std::expected<void, Error> setKeyBinds(AppConfig& config, keybinding::Configuration& table,
                                       const keybinding::ActionHandlers& handlers);

// The name to save for a captured key: its Encode form, but only when Decode reads that name
// back to the same binding (else a saved key would change, or stop the next start).
std::optional<std::string> SavableKeyName(term::ModMask mods, term::Key key, char32_t rune);

}  // namespace quadrel::client
