#include "pkg/ssh/launch.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/base/host_port.h"
#include "pkg/wire/address.h"

namespace quadrel::game::ssh {

namespace {

constexpr std::string_view kDefaultTerminal = "xterm-256color";

constexpr std::array<std::string_view, 34> kTerminals = {
    "alacritty",
    "ansi",
    "foot",
    "gnome",
    "gnome-256color",
    "konsole",
    "konsole-256color",
    "kitty",
    "linux",
    "putty",
    "putty-256color",
    "rxvt",
    "rxvt-256color",
    "rxvt-unicode",
    "rxvt-unicode-256color",
    "screen",
    "screen-256color",
    "screen.xterm-256color",
    "st",
    "st-256color",
    "tmux",
    "tmux-256color",
    "vt100",
    "vt102",
    "vt220",
    "wezterm",
    "xterm",
    "xterm-16color",
    "xterm-256color",
    "xterm-88color",
    "xterm-color",
    "xterm-direct",
    "xterm-kitty",
    "cygwin",
};

bool Executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool KnownTerminal(std::string_view name) {
  return std::find(kTerminals.begin(), kTerminals.end(), name) != kTerminals.end();
}

std::string TerminalName(std::string_view requested) {
  return std::string(KnownTerminal(requested) ? requested : kDefaultTerminal);
}

std::string ColorTerm(std::string_view requested) {
  if (requested == "truecolor" || requested == "24bit") return std::string(requested);
  return "";
}

std::expected<std::string, Error> DialAddress(std::string_view listen_address) {
  NetworkAddress na = NetworkAndAddress(listen_address);
  if (na.network == "unix") {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(na.address, ec);
    return ec ? na.address : absolute.string();
  }
  // The dialling rule: a listener's port 0 is chosen when it opens, too late for the clients.
  auto split = SplitHostPort(na.address, PortUse::kDial);
  if (!split) return std::unexpected(split.error());
  if (split->host.empty() || split->host == "0.0.0.0")
    return JoinHostPort("127.0.0.1", split->port);
  if (split->host == "::") return JoinHostPort("::1", split->port);
  return JoinHostPort(split->host, split->port);
}

namespace {

// The first executable name in the absolute directories of path_list.
std::string FindOnPath(std::string_view name, std::string_view path_list) {
  while (!path_list.empty()) {
    auto colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    path_list = colon == std::string_view::npos ? "" : path_list.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // never the working directory
    auto candidate = std::filesystem::path(dir) / name;
    if (Executable(candidate)) return candidate.string();
  }
  return "";
}

}  // namespace

std::string FindClientProgram(std::string_view configured, std::string_view self,
                              std::string_view path_list) {
  if (!configured.empty()) {
    if (configured.find('/') == std::string_view::npos) return FindOnPath(configured, path_list);
    std::error_code ec;
    auto absolute = std::filesystem::absolute(configured, ec);
    return ec ? std::string(configured) : absolute.lexically_normal().string();
  }
  if (!self.empty()) {
    auto beside = std::filesystem::path(self).parent_path() / "quadrel";
    if (Executable(beside)) return beside.string();
  }
  return FindOnPath("quadrel", path_list);
}

std::vector<std::string> ClientArguments(const ClientLaunch& launch) {
  std::vector<std::string> argv = {launch.program, "--server=" + launch.dial_address};
  if (!launch.nickname.empty()) argv.push_back("--nick=" + launch.nickname);
  argv.push_back("--config=" + launch.config_path);
  if (launch.watch) argv.push_back("--watch");
  return argv;
}

std::vector<std::string> ClientEnvironment(const ClientLaunch& launch) {
  std::vector<std::string> env = {"TERM=" + launch.term, "PATH=" + launch.path,
                                  "TMPDIR=" + launch.directory, "LANG=C.UTF-8"};
  if (!launch.colorterm.empty()) env.push_back("COLORTERM=" + launch.colorterm);
  if (!launch.home.empty()) env.push_back("HOME=" + launch.home);
  return env;
}

std::string PlayerConfigName(std::string_view key_sha256) {
  std::string out;
  for (unsigned char c : key_sha256) out += fmt::format("{:02x}", c);
  return out + ".yaml";
}

}  // namespace quadrel::game::ssh
