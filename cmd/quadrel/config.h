#pragma once
// The configuration file: the player's name and the keys bound to each piece action, read at
// start-up; what the player changes is written into it when Settings saves and at exit.
//
//   input:
//     hard-drop:
//     - Up
//     - k
//   name: Anonymous
//   servers:
//   - example.org:1984

#include <array>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quadrel/config_edit.h"
#include "cmd/quadrel/held_keys.h"
#include "keybinding/table.h"
#include "pkg/base/error.h"
#include "pkg/event/action.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

// The configuration record. A value the client itself changes is read in ParseConfig, written
// whole by MarshalConfig, and, so that only its change reaches an existing file, compared in
// ConfigFile::Diff (an edit of its path), applied to the record in Applied (config.cpp) and
// left out of the unknown keys a file written anew keeps.
struct AppConfig {
  // Key names bound to each action; when empty, setKeyBinds puts the defaults in.
  std::map<event::GameAction, std::vector<std::string>> Input;
  std::string Name;
  // Held keys where the terminal reports releases (held_keys.h): "das-ms", "arr-ms" and
  // "soft-drop-factor", from the file or the game settings; unset, the defaults.
  std::optional<int> DasMs = std::nullopt;
  std::optional<int> ArrMs = std::nullopt;
  std::optional<int> SoftDropFactor = std::nullopt;
  // Servers the player joined by address, the latest first (at most kRememberedServers).
  std::vector<std::string> Servers{};
  bool operator==(const AppConfig&) const = default;
};

inline constexpr std::size_t kRememberedServers = 5;

// Puts address first in config.Servers (once), keeping at most kRememberedServers.
void RememberServer(AppConfig& config, std::string_view address);

// The record's whole numbers: their keys in the file, their members, the values they may take
// (the settings screen checks its fields by the same ranges) and the value when unset.
struct NumberSetting {
  std::string_view key;
  std::optional<int> AppConfig::*value;
  int low, high;
  int fallback;
};
inline constexpr std::array<NumberSetting, 3> kNumberSettings = {{
    {"das-ms", &AppConfig::DasMs, 0, 1000, 133},
    {"arr-ms", &AppConfig::ArrMs, 0, 1000, 33},
    {"soft-drop-factor", &AppConfig::SoftDropFactor, 1, 1000, 20},
}};
// The number the client uses: the record's, else the fallback.
inline int NumberValue(const AppConfig& config, const NumberSetting& n) {
  return (config.*n.value).value_or(n.fallback);
}
// The held keys' values of the record (unset ones their fallbacks).
HeldKeySettings HeldKeySettingsFrom(const AppConfig& config);

// The bindings used when the file has none.
const std::map<event::GameAction, std::vector<std::string>>& DefaultKeyBinds();

// $XDG_CONFIG_HOME/quadrel/config.yaml when that variable holds an absolute path, else
// $HOME/.config/quadrel/config.yaml; empty when there is no home directory either.
std::string defaultConfigPath();
std::string DefaultConfigPathFor(std::string_view xdg_config_home, std::string_view home);

// Reads the file at path into config. A file that does not exist is no error (config is left
// as it is: the client starts with the defaults, and the file is made when it is first
// written). A file that cannot be read: "failed to read configuration: %s"; text that is not
// YAML or does not fit the record: "failed to parse configuration: %s". config is changed only
// on success.
std::expected<void, Error> readConfig(const std::string& path, AppConfig& config);

// The record in a YAML text; the error says what does not fit (line and column first).
// Unknown keys are ignored; action names are taken in lower case (two spellings of one action
// add up).
std::expected<AppConfig, Error> ParseConfig(std::string_view text);

// The text saveConfig writes: "input", "name", then the numbers that are set, then "servers"
// when there are any; actions in ascending order, each key name and server "- " at its key's
// indentation, texts quoted only where a YAML reader would take them for something other than
// text. Fails for text that is not valid UTF-8.
std::expected<std::string, Error> MarshalConfig(const AppConfig& config);

// Sets config.Name to nickname and writes the whole record as MarshalConfig lays it out, creating
// missing directories (0755, failures ignored). The file (0644, or the old file's permissions) is
// replaced atomically: a temporary file in the same directory is written, flushed to disk and
// renamed over the old one, so a failure at any point leaves the old file as it was. Errors:
// "failed to marshal configuration: %s", "failed to write to %s: %s".
std::expected<void, Error> saveConfig(const std::string& path, AppConfig& config,
                                      std::string_view nickname);

// The configuration file as this client last read or wrote it. What a write changes is
// measured against it, so that a value the player did not change in this client is never
// written: another client on the same file, or the player's editor, may have changed it since.
// The record itself follows its own rule (one thread at a time); the writes are serialised
// here, so that a Save on the application's thread and the exit's write cannot interleave.
class ConfigFile {
 public:
  explicit ConfigFile(std::string path);
  const std::string& Path() const { return path_; }

  // readConfig, remembering what was read (a missing file reads as the empty record).
  std::expected<void, Error> Read(AppConfig& config);

  // The values of config that differ from what was last read or written: "name" when Name
  // differs, every action whose keys differ (the defaults standing for an empty Input), every
  // number that is set and differs, and "servers" when the remembered servers differ (those
  // the file has gained meanwhile are kept after them when written).
  std::vector<ConfigEdit> Changes(const AppConfig& config) const;

  struct Outcome {
    bool written = false;
    // Said to the player when the file had to be written anew (its layout could not be kept).
    std::string notice;
  };
  // Writes the changes, if any, into the file as it is now (read again just before): line by
  // line (EditConfigText), so that everything else in it stays as it is. When the file lists
  // no keys yet and a binding changed, every action is written (an action missing from a list
  // has no keys). A file whose layout the line editing cannot follow is written anew as
  // MarshalConfig lays it out, with its unknown keys after, and the old text is kept beside it
  // as PATH.bak (the notice says so). A file that does not exist is created with the whole
  // record, its name the nickname when Name is empty: always when it did not exist when read,
  // else only with a change. Nothing is written when nothing changed. Errors: "failed to read
  // configuration: %s" (the file cannot be read again), "PATH no longer reads as a
  // configuration (...); it was left as it is", "failed to marshal configuration: %s",
  // "failed to write to %s: %s"; "the configuration file is being written" when another write
  // holds it for over 2 s (a fault in the middle of one must not hang the fault's own save).
  std::expected<Outcome, Error> Write(const AppConfig& config, std::string_view nickname);

 private:
  std::vector<ConfigEdit> Diff(const AppConfig& config) const;

  const std::string path_;
  mutable std::mutex mu_;  // guards the two below
  bool existed_ = false;   // when last read or written
  AppConfig base_;         // what the file held then, as far as this client knows
};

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
