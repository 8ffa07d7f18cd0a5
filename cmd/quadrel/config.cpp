#include "cmd/quadrel/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "keybinding/key_names.h"
#include "toolkit/term/width.h"

namespace quadrel::client {

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string SystemError(int err) { return std::strerror(err); }

// ---- reading

std::string At(const YAML::Mark& mark) {
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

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
      auto& keys = config.Input[*action];
      const YAML::Node& list = entry.second;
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
  return config;
}

// ---- writing

// YAML 1.1 and 1.2 readers resolve these plain texts to something other than a string.
bool IsReservedWord(const std::string& s) {
  static const std::regex reserved(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|"
      "on|On|ON|off|Off|OFF|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|<<|=");
  return std::regex_match(s, reserved);
}

// Characters a plain text cannot hold and a double-quoted one must escape: controls, and the
// characters some readers take for line breaks or a byte-order mark.
bool MustEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfeff ||
         c == 0xfffe || c == 0xffff;
}

// Decodes one character of valid UTF-8 text at pos, advancing pos.
char32_t NextChar(std::string_view s, size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (int i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3f);
  pos += n;
  return c;
}

bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos)
    return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  if (s.starts_with("...")) return true;
  // Anything that starts like a number (1, +1, .5, 0x1f, 2026-12-21, 1:30).
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i < s.size() && s[i] == '.') ++i;
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') return true;
  if (IsReservedWord(s)) return true;
  for (size_t pos = 0; pos < s.size();) {
    if (MustEscape(NextChar(s, pos))) return true;
  }
  return false;
}

std::string DoubleQuoted(const std::string& s) {
  std::string out = "\"";
  for (size_t pos = 0; pos < s.size();) {
    size_t start = pos;
    char32_t c = NextChar(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (MustEscape(c)) {
          out += c < 0x80 ? fmt::format("\\x{:02X}", static_cast<unsigned>(c))
                          : fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out.append(s, start, pos - start);
        }
    }
  }
  return out + "\"";
}

std::expected<std::string, Error> Scalar(const std::string& s, std::string_view what) {
  if (!term::IsValidUtf8(s)) {
    return std::unexpected(Errorf("{} is not valid UTF-8", std::string(what)));
  }
  return NeedsQuotes(s) ? DoubleQuoted(s) : s;
}

// Creates dir and its missing parents (0755); failures show later, when the file is written.
void MakeDirectories(const std::string& dir) {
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
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  bool existed = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  std::random_device random;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.tmp{:08x}", target, random());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(SystemError(errno));
  }
  if (fd < 0) return std::unexpected(SystemError(EEXIST));

  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(SystemError(err));
  };
  if (existed) ::fchmod(fd, st.st_mode & 07777);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the directory.
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

const std::map<event::GameAction, std::vector<std::string>>& DefaultKeyBinds() {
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

std::string DefaultConfigPathFor(std::string_view xdg_config_home, std::string_view home) {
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
  return DefaultConfigPathFor(xdg ? xdg : "", home ? home : "");
}

std::expected<AppConfig, Error> ParseConfig(std::string_view text) {
  try {
    return ConfigFromNode(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Errorf("{}: {}", At(e.mark), e.msg));
  }
}

std::expected<void, Error> readConfig(const std::string& path, AppConfig& config,
                                      const std::string& default_path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT && path == default_path) return {};
    return std::unexpected(Errorf("failed to read configuration: {}: {}", path, SystemError(err)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        Errorf("failed to read configuration: {}: {}", path, SystemError(errno)));
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(
          Errorf("failed to read configuration: {}: {}", path, SystemError(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto parsed = ParseConfig(text);
  if (!parsed) return std::unexpected(Wrap("failed to parse configuration: {}", parsed.error()));
  config = std::move(*parsed);
  return {};
}

std::expected<std::string, Error> MarshalConfig(const AppConfig& config) {
  std::string out = "input:";
  if (config.Input.empty()) out += " {}";
  out += '\n';
  for (const auto& [action, keys] : config.Input) {
    auto name = Scalar(action, "an action");
    if (!name) return std::unexpected(name.error());
    // A key of 1024 characters or more cannot stand before its ":" on one line.
    const char* value_start = name->size() < 1024 ? ":" : "\n  :";
    out += fmt::format("  {}{}{}{}\n", name->size() < 1024 ? "" : "? ", *name, value_start,
                       keys.empty() ? " []" : "");
    for (const auto& key : keys) {
      auto text = Scalar(key, "a key name");
      if (!text) return std::unexpected(text.error());
      out += fmt::format("  - {}\n", *text);
    }
  }
  auto name = Scalar(config.Name, "name");
  if (!name) return std::unexpected(name.error());
  out += fmt::format("name: {}\n", *name);
  if (!config.Servers.empty()) out += "servers:\n";
  for (const auto& address : config.Servers) {
    auto text = Scalar(address, "a server address");
    if (!text) return std::unexpected(text.error());
    out += fmt::format("- {}\n", *text);
  }
  return out;
}

void RememberServer(AppConfig& config, std::string_view address) {
  if (address.empty()) return;
  auto& list = config.Servers;
  std::erase(list, address);
  list.insert(list.begin(), std::string(address));
  if (list.size() > kRememberedServers) list.resize(kRememberedServers);
}

std::expected<void, Error> saveConfig(const std::string& path, AppConfig& config,
                                      std::string_view nickname) {
  config.Name = std::string(nickname);
  auto text = MarshalConfig(config);
  if (!text) return std::unexpected(Wrap("failed to marshal configuration: {}", text.error()));
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    MakeDirectories(path.substr(0, slash));
  }
  if (auto written = ReplaceFile(path, *text); !written) {
    return std::unexpected(Errorf("failed to write to {}: {}", path, written.error()));
  }
  return {};
}

std::expected<void, Error> setKeyBinds(AppConfig& config, keybinding::Configuration& table,
                                       const keybinding::ActionHandlers& handlers) {
  if (config.Input.empty()) config.Input = DefaultKeyBinds();
  for (const auto& [action, keys] : config.Input) {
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
  if (!back || keybinding::LookupKey(*back) != keybinding::LookupKey(mods, key, rune)) {
    return std::nullopt;
  }
  return *name;
}

}  // namespace quadrel::client
