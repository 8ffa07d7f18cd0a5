/*
 * Reads command-line arguments into variables the caller registered and formats a usage text for
 * them. Each registration adds a table entry with a pointer to its target and its default as text,
 * so it has to come before the Parse or Usage call that should know the option. Parse walks the
 * arguments once and writes through those pointers as it goes, so an error leaves the options
 * before it already applied. Usage reads only the table.
 */
#include "pkg/cli/flags.h"

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quadrel::cli {

FlagSet& FlagSet::Text(std::string_view name, std::string_view value_name, std::string_view help,
                       std::string* target) {
  // The default becomes text at registration, so Usage still shows it after Parse has overwritten
  // the target.
  std::string shown = target->empty() ? "" : fmt::format("\"{}\"", *target);
  flags_.push_back(
      {std::string(name), std::string(value_name), std::string(help), shown, Kind::kText, target});
  return *this;
}

FlagSet& FlagSet::Int(std::string_view name, std::string_view value_name, std::string_view help,
                      int* target) {
  std::string shown = *target == 0 ? "" : std::to_string(*target);
  flags_.push_back({std::string(name), std::string(value_name), std::string(help), shown,
                    Kind::kInt, nullptr, target});
  return *this;
}

FlagSet& FlagSet::Switch(std::string_view name, std::string_view help, bool* target) {
  std::string shown = *target ? "true" : "";
  // The two nulls stand for the text and number pointers, so the target lands in on; Parse picks
  // the pointer to write through by kind.
  flags_.push_back(
      {std::string(name), "", std::string(help), shown, Kind::kSwitch, nullptr, nullptr, target});
  return *this;
}

// The first match wins when a name is registered twice. The pointer goes into flags_, so
// registering another option may invalidate it.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::expected<FlagSet::Result, Error> FlagSet::Parse(std::span<const std::string_view> args,
                                                     Extra extra) const {
  Result result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as a plain argument; the length check also guarantees the arg[1] read
    // below.
    if (arg.size() < 2 || arg[0] != '-') {
      if (extra == Extra::kReject) {
        return std::unexpected(Errorf("unexpected argument: {}", std::string(arg)));
      }
      result.rest = args.subspan(i);
      return result;
    }
    // With kReject, "--" is not special and goes on to be looked up as an empty name.
    if (arg == "--" && extra == Extra::kStop) {
      result.rest = args.subspan(i + 1);
      return result;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits: "--server=a=b" gives the value "a=b", and "--server=" an empty
    // one.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      result.help = true;
      continue;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      return std::unexpected(Errorf("flag provided but not defined: {}", std::string(arg)));
    }
    // Captures by reference, so the message shows the value even when it is taken from the next
    // argument later.
    auto invalid = [&] {
      return std::unexpected(
          Errorf("invalid value {} for flag -{}", std::string(value), std::string(name)));
    };
    // A switch never consumes the next argument: "--debug false" turns it on and leaves "false" as
    // a plain argument.
    if (flag->kind == Kind::kSwitch) {
      if (!has_value || value == "true" || value == "1") {
        *flag->on = true;
      } else if (value == "false" || value == "0") {
        *flag->on = false;
      } else {
        return invalid();
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(Errorf("flag needs an argument: -{}", std::string(name)));
      }
      // Taken as it stands, even with a leading dash, so "-5" can be a number's value.
      value = args[++i];
    }
    if (flag->kind == Kind::kText) {
      *flag->text = std::string(value);
      continue;
    }
    std::string_view digits = value;
    // from_chars accepts a minus but no plus. "+5" loses its sign here; "+-5" keeps it and so
    // fails.
    if (digits.starts_with('+') && !digits.starts_with("+-")) digits.remove_prefix(1);
    int number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Requiring end at the last character rejects "12x"; ec catches values beyond int.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return invalid();
    }
    *flag->number = number;
  }
  result.rest = args.subspan(args.size());
  return result;
}

namespace {

// The usage's columns: options from the third, their help from the 31st, lines within 80.
constexpr std::size_t kIndent = 2;
constexpr std::size_t kHelpColumn = 30;
constexpr std::size_t kWidth = 80;

// text broken at spaces into lines of at most width (a longer word stands alone).
std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // Runs of spaces yield empty words, which are dropped, so they collapse to one.
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line.push_back(' ');
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = fmt::format("Usage of {}:\n", program);
  const std::string help_indent(kHelpColumn, ' ');
  for (const auto& f : flags_) {
    std::string left = fmt::format("{:{}}--{}", "", kIndent, f.name);
    if (!f.value_name.empty()) left += fmt::format(" {}", f.value_name);
    std::string help = f.help;
    if (!f.default_text.empty()) help += fmt::format(" (default {})", f.default_text);
    // An option too long for its column has its help below it, never run into it.
    if (left.size() + 2 > kHelpColumn) {
      out += left + "\n";
      left.clear();
    }
    bool first = true;
    for (const auto& line : Wrap(help, kWidth - kHelpColumn)) {
      // left is empty once it has been printed on its own line, so the first help line is then
      // indented like the rest.
      out += first && !left.empty() ? fmt::format("{:<{}}", left, kHelpColumn) : help_indent;
      out += line + "\n";
      first = false;
    }
    if (first && !left.empty()) out += left + "\n";  // no help at all
  }
  return out;
}

}  // namespace quadrel::cli
