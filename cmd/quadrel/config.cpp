/*
 * Loads, checks and saves the YAML settings record, and binds its key names to action handlers.
 * Text becomes a yaml-cpp node tree, which is turned into an AppConfig or into the first error
 * with its position. ConfigFile keeps the record last read or written as a baseline: a write
 * compares the caller's record with it, reads the file again and puts in the differences, and lays
 * the file out anew when line editing fails. Files are replaced through a temporary file and a
 * rename. Read belongs before Write, since until then the baseline is an empty record.
 */
#include "cmd/quadrel/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "cmd/quadrel/config_yaml.h"
#include "keybinding/key_names.h"
#include "toolkit/term/width.h"

namespace quadrel::client {

namespace {

std::string SystemError(int err) { return std::strerror(err); }

// ---- reading

std::string At(const YAML::Mark& mark) {
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

// A null node would come out as a scalar here, so the callers deal with null before they ask for a
// kind.
const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

// The text of a scalar (null reads as empty), or the error naming what was found instead.
std::expected<std::string, Error> TextOf(const YAML::Node& node, std::string_view what) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    return std::unexpected(Errorf("{}: {} must be a text, not {}", At(node.Mark()),
                                  std::string(what), KindName(node)));
  }
  const std::string& text = node.Scalar();
  if (!term::IsValidUtf8(text)) {
    return std::unexpected(Errorf("{}: {} is not valid UTF-8", At(node.Mark()), std::string(what)));
  }
  return text;
}

// A whole number from low to high, or the error saying so.
std::expected<std::optional<int>, Error> NumberOf(const YAML::Node& root, const std::string& key,
                                                  int low, int high) {
  // Through the const reference a missing key gives an invalid node and adds nothing to the tree.
  // That and an explicit null both leave the setting unset.
  YAML::Node node = root[key];
  if (!node || node.IsNull()) return std::nullopt;
  const std::string text = node.IsScalar() ? node.Scalar() : std::string();
  int value = 0;
  // from_chars stops at the first character it cannot use, so end has to reach the end of the
  // text: "33ms" yields 33 but stops two characters early and is refused. A number too large for
  // int is reported in ec, and a node that is not a scalar arrives here as empty text.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!node.IsScalar() || text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value < low || value > high) {
    return std::unexpected(
        Errorf("{}: {} must be a whole number from {} to {}", At(node.Mark()), key, low, high));
  }
  return value;
}

std::expected<AppConfig, Error> ConfigFromNode(const YAML::Node& root) {
  AppConfig config;
  if (root.IsNull()) return config;  // an empty file
  if (!root.IsMap()) {
    return std::unexpected(
        Errorf("{}: the configuration must be a mapping, not {}", At(root.Mark()), KindName(root)));
  }
  if (YAML::Node input = root["input"]; input && !input.IsNull()) {
    if (!input.IsMap()) {
      return std::unexpected(Errorf("{}: input must be a mapping of actions to key names, not {}",
                                    At(input.Mark()), KindName(input)));
    }
    for (const auto& entry : input) {
      auto action = TextOf(entry.first, "an action");
      if (!action) return std::unexpected(action.error());
      // Actions are taken in any case; two spellings of one action add up.
      auto& keys = config.Input[LowerAscii(*action)];
      const YAML::Node& list = entry.second;
      // The entry was created by the lookup above, so an action with nothing after its colon is
      // kept without keys. It also makes Input non-empty, which stops the defaults from being
      // used.
      if (list.IsNull()) continue;
      if (!list.IsSequence()) {
        return std::unexpected(Errorf("{}: the keys of {} must be a sequence, not {}",
                                      At(list.Mark()), *action, KindName(list)));
      }
      for (const auto& item : list) {
        auto name = TextOf(item, "a key name");
        if (!name) return std::unexpected(name.error());
        keys.push_back(std::move(*name));
      }
    }
  }
  if (YAML::Node name = root["name"]; name) {
    auto text = TextOf(name, "name");
    if (!text) return std::unexpected(text.error());
    config.Name = std::move(*text);
  }
  if (YAML::Node servers = root["servers"]; servers && !servers.IsNull()) {
    if (!servers.IsSequence()) {
      return std::unexpected(Errorf("{}: servers must be a sequence of addresses, not {}",
                                    At(servers.Mark()), KindName(servers)));
    }
    for (const auto& item : servers) {
      auto address = TextOf(item, "a server address");
      if (!address) return std::unexpected(address.error());
      if (!address->empty()) config.Servers.push_back(std::move(*address));
    }
  }
  for (const NumberSetting& n : kNumberSettings) {
    auto value = NumberOf(root, std::string(n.key), n.low, n.high);
    if (!value) return std::unexpected(value.error());
    // The member pointer in the table picks the field, so the "arr-ms" entry stores into ArrMs. An
    // absent key stores nullopt, for which NumberValue later gives the fallback.
    config.*n.value = *value;
  }
  return config;
}

// ---- writing

// Creates dir and its missing parents (0755); failures show later, when the file is written.
void MakeDirectories(const std::string& dir) {
  // Works from the top down, since mkdir makes one level at a time: "/a/b" makes "/a" at position
  // 2 and "/a/b" at position 4. Starting at 1 skips the leading slash, and a directory that exists
  // just makes its own mkdir fail.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
}

// Writes data to path through a temporary file beside it that is flushed and renamed over
// path, so a crash or a full disk leaves either the old file or the new one.
std::expected<void, std::string> ReplaceFile(const std::string& path, std::string_view data) {
  std::string target = path;
  // Write through a symbolic link (a linked dotfile stays linked).
  struct stat st;
  // rename replaces a link itself, not the file it points to. Naming the temporary file after the
  // resolved target avoids that and keeps both in one directory, because rename cannot cross file
  // systems.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // This overwrites the lstat result, so st now describes the file behind a link; its mode is used
  // below when existed is true.
  bool existed = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  std::random_device random;
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that is already there, so a temporary file left over or in use by
  // another writer is not opened. That case alone draws a new random name, up to 100 times; other
  // errors end the work at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.tmp{:08x}", target, random());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(SystemError(errno));
  }
  if (fd < 0) return std::unexpected(SystemError(EEXIST));

  // The error number comes in by value, so it is taken from errno before close and unlink can
  // change it.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(SystemError(err));
  };
  // The umask cuts down the mode given to open but not the one given to fchmod, so the old
  // permissions carry over exactly. The mask removes the file type bits that st_mode also holds.
  if (existed) ::fchmod(fd, st.st_mode & 07777);
  // write may take less than it was given, so done moves on by what was accepted. An interrupted
  // call is repeated from the same place, and a result of zero counts as a full disk, because
  // repeating it might never end.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  // The data has to reach the disk before the rename; otherwise a crash could leave the final name
  // on a file whose contents were never stored.
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  // The descriptor is given up even when close reported an error, so fail must not close that
  // number again.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the directory.
  size_t slash = target.rfind('/');
  // "config.yaml" gives ".", "/config.yaml" gives "/" and "/a/config.yaml" gives "/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  // The new file is already in place here, so failing to open or flush the directory is not
  // reported as a failed write.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The whole file; nothing when it does not exist. The error names the path and the reason.
std::expected<std::optional<std::string>, std::string> ReadConfigText(const std::string& path) {
  auto failed = [&path](int err) { return std::unexpected(path + ": " + SystemError(err)); };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Absence is a success without a value. Callers can tell it from an empty file, which gives a
    // text of length zero.
    if (errno == ENOENT) return std::nullopt;
    return failed(errno);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself.
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

const std::map<event::GameAction, std::vector<std::string>>& DefaultKeyBinds() {
  // Built on the first call and kept until the program ends, so callers such as Effective can pass
  // the reference on without a copy.
  static const std::map<event::GameAction, std::vector<std::string>> binds = {
      {std::string(event::ActionRotateCCW), {"z", "Z"}},
      {std::string(event::ActionRotateCW), {"x", "X"}},
      {std::string(event::ActionMoveLeft), {"Left", "h", "H"}},
      {std::string(event::ActionMoveRight), {"Right", "l", "L"}},
      {std::string(event::ActionSoftDrop), {"Down", "j", "J"}},
      {std::string(event::ActionHardDrop), {"Up", "k", "K"}},
  };
  return binds;
}

HeldKeySettings HeldKeySettingsFrom(const AppConfig& config) {
  HeldKeySettings s;
  // The indexes rely on the order of kNumberSettings: 0 is "das-ms", 1 is "arr-ms" and 2 is
  // "soft-drop-factor". Reordering that table without changing these lines would mix up the
  // values, and the compiler would not notice.
  s.das = std::chrono::milliseconds(NumberValue(config, kNumberSettings[0]));
  s.arr = std::chrono::milliseconds(NumberValue(config, kNumberSettings[1]));
  s.soft_drop_factor = NumberValue(config, kNumberSettings[2]);
  return s;
}

std::string DefaultConfigPathFor(std::string_view xdg_config_home, std::string_view home) {
  // Drops trailing slashes so that the joined path has no doubled ones: "/home/u//" becomes
  // "/home/u". The size check keeps a lone "/" from shrinking to nothing.
  auto strip = [](std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return std::string(dir);
  };
  // Relative values are to be ignored.
  if (!xdg_config_home.empty() && xdg_config_home.front() == '/') {
    return strip(xdg_config_home) + "/quadrel/config.yaml";
  }
  if (home.empty()) return "";
  return strip(home) + "/.config/quadrel/config.yaml";
}

std::string defaultConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // getenv gives null for an unset variable, and a string_view must not be built from null, so
  // unset is passed on as empty.
  return DefaultConfigPathFor(xdg ? xdg : "", home ? home : "");
}

std::expected<AppConfig, Error> ParseConfig(std::string_view text) {
  try {
    // yaml-cpp reports malformed text by throwing. Loading and walking the tree both stay inside
    // the try, so callers get an Error with a position instead of an exception.
    return ConfigFromNode(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Errorf("{}: {}", At(e.mark), e.msg));
  }
}

std::expected<void, Error> readConfig(const std::string& path, AppConfig& config) {
  auto text = ReadConfigText(path);
  if (!text) return std::unexpected(Errorf("failed to read configuration: {}", text.error()));
  if (!*text) return {};
  auto parsed = ParseConfig(**text);
  if (!parsed) return std::unexpected(Wrap("failed to parse configuration: {}", parsed.error()));
  config = std::move(*parsed);
  return {};
}

std::expected<std::string, Error> MarshalConfig(const AppConfig& config) {
  std::string out = "input:";
  if (config.Input.empty()) out += " {}";
  out += '\n';
  for (const auto& [action, keys] : config.Input) {
    auto name = YamlText(action, "an action");
    if (!name) return std::unexpected(name.error());
    // A key of 1024 characters or more cannot stand before its ":" on one line.
    const char* value_start = name->size() < 1024 ? ":" : "\n  :";
    // An action hard-drop with keys gives "  hard-drop:" and then its "  - " lines; without keys
    // it gives "  hard-drop: []". A long name is written as "  ? name", with its colon on the next
    // line.
    out += fmt::format("  {}{}{}{}\n", name->size() < 1024 ? "" : "? ", *name, value_start,
                       keys.empty() ? " []" : "");
    for (const auto& key : keys) {
      auto text = YamlText(key, "a key name");
      if (!text) return std::unexpected(text.error());
      out += fmt::format("  - {}\n", *text);
    }
  }
  auto name = YamlText(config.Name, "name");
  if (!name) return std::unexpected(name.error());
  out += fmt::format("name: {}\n", *name);
  // Numbers that are unset are left out, so they read back as unset and the fallback is not fixed
  // in the file.
  for (const NumberSetting& n : kNumberSettings)
    if (const auto& value = config.*n.value) out += fmt::format("{}: {}\n", n.key, *value);
  if (!config.Servers.empty()) out += "servers:\n";
  for (const auto& address : config.Servers) {
    auto text = YamlText(address, "a server address");
    if (!text) return std::unexpected(text.error());
    out += fmt::format("- {}\n", *text);
  }
  return out;
}

void RememberServer(AppConfig& config, std::string_view address) {
  if (address.empty()) return;
  auto& list = config.Servers;
  // Erasing first makes this a move to the front, not a second entry: a, b, c with b joined again
  // becomes b, a, c. The oldest entries are the ones cut off at the limit.
  std::erase(list, address);
  list.insert(list.begin(), std::string(address));
  if (list.size() > kRememberedServers) list.resize(kRememberedServers);
}

std::expected<void, Error> saveConfig(const std::string& path, AppConfig& config,
                                      std::string_view nickname) {
  config.Name = std::string(nickname);
  auto text = MarshalConfig(config);
  if (!text) return std::unexpected(Wrap("failed to marshal configuration: {}", text.error()));
  // A bare file name has no directory to make, and a slash at position 0 means the file sits in
  // the root, which exists.
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    MakeDirectories(path.substr(0, slash));
  }
  if (auto written = ReplaceFile(path, *text); !written) {
    return std::unexpected(Errorf("failed to write to {}: {}", path, written.error()));
  }
  return {};
}

namespace {

// Makes an empty Input equal to one that spells out the defaults. Without this, setKeyBinds
// filling in the defaults would look like a change by the player and be written to the file.
const std::map<event::GameAction, std::vector<std::string>>& Effective(const AppConfig& c) {
  return c.Input.empty() ? DefaultKeyBinds() : c.Input;
}

// The record with the edits applied, as EditConfigText applies them to the text.
AppConfig Applied(AppConfig config, const std::vector<ConfigEdit>& edits) {
  // The shape of a path implies the type of its value, as Diff builds them: "name" holds a text,
  // "servers" and the two-part input paths hold lists of texts. A new kind of edit must keep to
  // this or get its own branch, because std::get throws on a mismatch.
  for (const ConfigEdit& edit : edits) {
    if (edit.path == std::vector<std::string>{"name"}) {
      config.Name = std::get<std::string>(edit.value);
    } else if (edit.path.size() == 2 && edit.path[0] == "input") {
      config.Input[LowerAscii(edit.path[1])] = std::get<std::vector<std::string>>(edit.value);
    } else if (edit.path == std::vector<std::string>{"servers"}) {
      config.Servers = std::get<std::vector<std::string>>(edit.value);
    } else if (const int* number = std::get_if<int>(&edit.value); number && edit.path.size() == 1) {
      for (const NumberSetting& n : kNumberSettings)
        if (edit.path[0] == n.key) config.*n.value = *number;
    }
  }
  return config;
}

// A top key the record holds (MarshalConfig writes it).
bool Known(const std::string& key) {
  // Has to cover every top key that MarshalConfig writes. One missing here would be copied as
  // unknown after the marshalled record and stand in the file twice.
  if (key == "input" || key == "name" || key == "servers") return true;
  return std::any_of(kNumberSettings.begin(), kNumberSettings.end(),
                     [&](const NumberSetting& n) { return n.key == key; });
}

// The keys of the file the record does not know, each as yaml-cpp writes it.
std::expected<std::string, Error> UnknownKeys(const std::string& text) {
  std::string out;
  try {
    YAML::Node root = YAML::Load(text);
    // Write calls this after ParseConfig has accepted the text, so a root that is no mapping is an
    // empty document with nothing to keep.
    if (!root.IsMap()) return out;
    // Emitting a node descends into its children, so the depth is checked before the first entry
    // is written out.
    if (!WalkableYaml(root))
      return std::unexpected(Errorf("it nests too deeply, or refers to itself"));
    for (const auto& entry : root) {
      if (entry.first.IsScalar() && Known(entry.first.Scalar())) continue;
      // A new emitter for each entry produces a mapping of one key at the left margin, so the
      // pieces can simply be appended to the marshalled text as further top keys.
      YAML::Emitter emit;
      emit << YAML::BeginMap << YAML::Key << entry.first << YAML::Value << entry.second
           << YAML::EndMap;
      if (!emit.good()) return std::unexpected(Errorf("{}", emit.GetLastError()));
      out += std::string(emit.c_str()) + "\n";
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(Errorf("{}", e.msg));
  }
  return out;
}

}  // namespace

ConfigFile::ConfigFile(std::string path) : path_(std::move(path)) {}

std::expected<void, Error> ConfigFile::Read(AppConfig& config) {
  std::lock_guard lock(mu_);
  auto text = ReadConfigText(path_);
  if (!text) return std::unexpected(Errorf("failed to read configuration: {}", text.error()));
  // Unlike readConfig, a missing file resets the caller's record to an empty one, so that it
  // matches the baseline set below.
  AppConfig read;
  if (*text) {
    auto parsed = ParseConfig(**text);
    if (!parsed) return std::unexpected(Wrap("failed to parse configuration: {}", parsed.error()));
    read = std::move(*parsed);
  }
  // Reached when nothing has failed, so an unreadable or malformed file leaves both the baseline
  // and the caller's record as they were.
  existed_ = text->has_value();
  base_ = read;
  config = std::move(read);
  return {};
}

std::vector<ConfigEdit> ConfigFile::Changes(const AppConfig& config) const {
  std::lock_guard lock(mu_);
  return Diff(config);
}

// Needs mu_ held, because it reads base_. Changes takes the lock for it; Write already holds the
// lock and so must call this directly, as the mutex is not recursive.
std::vector<ConfigEdit> ConfigFile::Diff(const AppConfig& config) const {
  std::vector<ConfigEdit> edits;
  if (config.Name != base_.Name) edits.push_back({{"name"}, config.Name});
  const auto& now = Effective(config);
  const auto& before = Effective(base_);
  std::map<event::GameAction, std::vector<std::string>> changed;
  // An action that is not listed has no keys, as one with an empty list.
  auto keys_in = [](const auto& input, const event::GameAction& action) {
    auto it = input.find(action);
    return it == input.end() ? std::vector<std::string>() : it->second;
  };
  // Two passes are needed: this one finds actions that were added or altered, the next one those
  // that disappeared. A soft-drop bound to "Down" before and not listed now becomes an edit with
  // an empty list. An action found by both gets the same keys each time.
  for (const auto& [action, keys] : now)
    if (keys_in(before, action) != keys) changed[action] = keys;
  for (const auto& [action, keys] : before)
    if (keys_in(now, action) != keys) changed[action] = keys_in(now, action);
  for (auto& [action, keys] : changed) edits.push_back({{"input", action}, std::move(keys)});
  if (config.Servers != base_.Servers) edits.push_back({{"servers"}, config.Servers});
  for (const NumberSetting& n : kNumberSettings) {
    const auto& value = config.*n.value;
    // A set value differs from an unset baseline, so choosing 133 for "das-ms" is written although
    // it equals the fallback. A number that became unset gives no edit, and its line in the file
    // stays.
    if (value && value != base_.*n.value) edits.push_back({{std::string(n.key)}, *value});
  }
  return edits;
}

std::expected<ConfigFile::Outcome, Error> ConfigFile::Write(const AppConfig& config,
                                                            std::string_view nickname) {
  // A bounded wait by polling: ThreadSanitizer does not see timed_mutex's clock-based wait.
  std::unique_lock lock(mu_, std::defer_lock);
  // The lock is tried before the clock is looked at, so a free mutex is taken without any sleep. A
  // busy one is tried again every 5 ms, roughly 400 times at most.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       !lock.try_lock();) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Errorf("the configuration file is being written"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<ConfigEdit> edits = Diff(config);
  auto text = ReadConfigText(path_);
  if (!text) return std::unexpected(Errorf("failed to read configuration: {}", text.error()));
  Outcome outcome;
  // Moves the baseline to config, not to the merged text. With the merged servers as baseline, the
  // next Diff would find another client's servers missing from config and report a change the
  // player never made. Error returns skip this, so their edits are found again by the next write.
  auto done = [&]() -> std::expected<Outcome, Error> {
    existed_ = true;
    base_ = config;
    return outcome;
  };

  if (!*text) {
    if (existed_ && edits.empty()) return outcome;  // removed meanwhile, and nothing to put back
    // saveConfig sets Name on the record it is given. The copy lets the nickname reach the file
    // without entering config or the baseline.
    AppConfig whole = config;
    if (auto saved = saveConfig(path_, whole, whole.Name.empty() ? nickname : whole.Name); !saved)
      return std::unexpected(saved.error());
    outcome.written = true;
    return done();
  }
  if (edits.empty()) return outcome;

  const std::string& old_text = **text;
  auto fresh = ParseConfig(old_text);
  if (!fresh) {
    return std::unexpected(
        Errorf("{} no longer reads as a configuration ({}); it was left as it is", path_,
               fresh.error().What()));
  }
  // Servers another client remembered meanwhile stay, after this one's.
  for (ConfigEdit& e : edits) {
    if (e.path != std::vector<std::string>{"servers"}) continue;
    // With a, b here, b, c, d, e, f in the file and a limit of five, the result is a, b, c, d, e:
    // the b is not repeated and f falls off the end. Working on a copy leaves the caller's list
    // alone.
    AppConfig merged = config;
    for (const std::string& theirs : fresh->Servers) {
      if (std::find(merged.Servers.begin(), merged.Servers.end(), theirs) == merged.Servers.end())
        merged.Servers.push_back(theirs);
    }
    if (merged.Servers.size() > kRememberedServers) merged.Servers.resize(kRememberedServers);
    e.value = merged.Servers;
  }
  // A file without bindings means the defaults: a list written into it alone would leave the
  // other actions without keys.
  const bool binds = std::any_of(edits.begin(), edits.end(),
                                 [](const ConfigEdit& e) { return e.path.size() == 2; });
  if (binds && fresh->Input.empty()) {
    // A path of two parts marks a binding edit. Those collected so far are dropped because
    // Effective(config) already contains the changed keys, and keeping them would give the same
    // action two edits.
    std::erase_if(edits, [](const ConfigEdit& e) { return e.path.size() == 2; });
    for (const auto& [action, keys] : Effective(config)) edits.push_back({{"input", action}, keys});
  }

  std::string new_text;
  if (auto edited = EditConfigText(old_text, edits)) {
    // The file already says what the edits ask for, for instance because another client wrote the
    // same values. It is not touched and written stays false, but the baseline still moves on.
    if (*edited == old_text) return done();
    new_text = std::move(*edited);
  } else {
    // The edits go onto the record just read from the file, not onto config, so values changed
    // elsewhere since the last read survive a rewrite too.
    const AppConfig merged = Applied(*fresh, edits);
    auto marshalled = MarshalConfig(merged);
    if (!marshalled)
      return std::unexpected(Wrap("failed to marshal configuration: {}", marshalled.error()));
    auto unknown = UnknownKeys(old_text);
    if (!unknown)
      return std::unexpected(Wrap("failed to marshal configuration: {}", unknown.error()));
    new_text = *marshalled + *unknown;
    // The backup comes before path_ is replaced, because the new text loses the old layout and its
    // comments. If it cannot be written, the write ends here with the configuration file
    // unchanged. A backup from an earlier rewrite is replaced.
    const std::string backup = path_ + ".bak";
    if (auto kept = ReplaceFile(backup, old_text); !kept)
      return std::unexpected(Errorf("failed to write to {}: {}", backup, kept.error()));
    outcome.notice = fmt::format(
        "{} could not be changed line by line ({}): it was written anew, and its old text is "
        "in {}",
        path_, edited.error().What(), backup);
  }
  if (auto written = ReplaceFile(path_, new_text); !written)
    return std::unexpected(Errorf("failed to write to {}: {}", path_, written.error()));
  outcome.written = true;
  return done();
}

std::expected<void, Error> setKeyBinds(AppConfig& config, keybinding::Configuration& table,
                                       const keybinding::ActionHandlers& handlers) {
  if (config.Input.empty()) config.Input = DefaultKeyBinds();
  for (const auto& [action, keys] : config.Input) {
    // Only the lower-case form is looked up, so handlers has to be keyed by lower-case names. The
    // lookup comes before the keys, which makes an unknown action an error even when it lists
    // none.
    std::string lower = LowerAscii(action);
    auto handler = handlers.find(lower);
    if (handler == handlers.end()) {
      return std::unexpected(Errorf("failed to set keybind for {}: unknown action", lower));
    }
    for (const auto& name : keys) {
      auto key = keybinding::Decode(name);
      if (!key) {
        return std::unexpected(
            Errorf("failed to set keybind {} for {}: {}", name, lower, key.error().What()));
      }
      table.Set(*key, handler->second);
    }
  }
  return {};
}

std::optional<std::string> SavableKeyName(term::ModMask mods, term::Key key, char32_t rune) {
  auto name = keybinding::Encode(mods, key, rune);
  if (!name) return std::nullopt;
  auto back = keybinding::Decode(*name);
  // Compares what LookupKey makes of both sides, so it is the binding that must survive the trip
  // through the name. A name that cannot be decoded is refused like one that decodes to another
  // binding.
  if (!back || keybinding::LookupKey(*back) != keybinding::LookupKey(mods, key, rune)) {
    return std::nullopt;
  }
  return *name;
}

}  // namespace quadrel::client
