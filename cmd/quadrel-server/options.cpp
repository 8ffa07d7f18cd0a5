#include "cmd/quadrel-server/options.h"

#include <charconv>

#include <fmt/format.h>

namespace quadrel::server {

namespace {

struct OptionDef {
  std::string_view name;
  std::string_view value;  // empty for a switch
  std::string_view help;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
  int Options::*number = nullptr;
};

const OptionDef kOptionDefs[] = {
    {"listen-tcp", "address", "host server on network address", &Options::listen_tcp},
    {"listen-socket", "path", "host server on socket path", &Options::listen_socket},
    {"listen-ssh", "address", "host SSH server on network address", &Options::listen_ssh},
    {"quadrel", "path", "path to quadrel client", &Options::quadrel},
    {"debug-address", "address", "address to serve debug info", &Options::debug_address},
    {"ssh-host-key", "path",
     "SSH host key, made when missing (default: ssh_host_ed25519_key in the state directory, "
     "$XDG_STATE_HOME/quadrel or ~/.local/state/quadrel)",
     &Options::ssh_host_key},
    {"ssh-max-sessions", "number", "most SSH sessions at once (default 200)", nullptr, nullptr,
     &Options::ssh_max_sessions},
    {"ssh-sessions-per-address", "number", "most SSH sessions from one address (default 8)",
     nullptr, nullptr, &Options::ssh_sessions_per_address},
    {"ssh-handshake-timeout", "seconds",
     "time an SSH client has from connecting to playing (default 20)", nullptr, nullptr,
     &Options::ssh_handshake_timeout},
    {"debug", "", "enable debug logging", nullptr, &Options::debug},
    {"verbose", "", "enable verbose logging", nullptr, &Options::verbose},
};

const OptionDef* Find(std::string_view name) {
  for (const auto& s : kOptionDefs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

std::expected<Options, Error> ParseOptions(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      return std::unexpected(Errorf("unexpected argument: %s", std::string(arg)));
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      options.help = true;
      continue;
    }
    const OptionDef* def = Find(name);
    if (def == nullptr) {
      return std::unexpected(Errorf("flag provided but not defined: %s", std::string(arg)));
    }
    if (def->flag != nullptr) {
      if (!has_value || value == "true" || value == "1") {
        options.*def->flag = true;
      } else if (value == "false" || value == "0") {
        options.*def->flag = false;
      } else {
        return std::unexpected(
            Errorf("invalid value %s for flag -%s", std::string(value), std::string(name)));
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(Errorf("flag needs an argument: -%s", std::string(name)));
      }
      value = args[++i];
    }
    if (def->number != nullptr) {
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1) {
        return std::unexpected(
            Errorf("invalid value %s for flag -%s", std::string(value), std::string(name)));
      }
      options.*def->number = n;
      continue;
    }
    options.*def->text = std::string(value);
  }
  return options;
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& s : kOptionDefs) {
    std::string left = fmt::format("--{}", s.name);
    if (!s.value.empty()) left += fmt::format(" {}", s.value);
    out += fmt::format("  {:<24} {}\n", left, s.help);
  }
  return out;
}

int LogLevel(const Options& options) {
  if (options.verbose) return 2;
  if (options.debug) return 1;
  return 0;
}

std::string ListenOptionError(const Options& options) {
  if (!options.listen_tcp.empty() || !options.listen_socket.empty()) return "";
  return "at least one listen path or address is required (--listen-tcp and/or "
         "--listen-socket)";
}

}  // namespace quadrel::server
