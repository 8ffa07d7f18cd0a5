#include "pkg/cli/flags.h"

#include <charconv>

#include <fmt/format.h>

namespace quadrel::cli {

FlagSet& FlagSet::Text(std::string_view name, std::string_view value_name, std::string_view help,
                       std::string* target) {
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
  flags_.push_back(
      {std::string(name), "", std::string(help), shown, Kind::kSwitch, nullptr, nullptr, target});
  return *this;
}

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
    if (arg.size() < 2 || arg[0] != '-') {
      if (extra == Extra::kReject) {
        return std::unexpected(Errorf("unexpected argument: {}", std::string(arg)));
      }
      result.rest = args.subspan(i);
      return result;
    }
    if (arg == "--" && extra == Extra::kStop) {
      result.rest = args.subspan(i + 1);
      return result;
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
      result.help = true;
      continue;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      return std::unexpected(Errorf("flag provided but not defined: {}", std::string(arg)));
    }
    auto invalid = [&] {
      return std::unexpected(
          Errorf("invalid value {} for flag -{}", std::string(value), std::string(name)));
    };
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
      value = args[++i];
    }
    if (flag->kind == Kind::kText) {
      *flag->text = std::string(value);
      continue;
    }
    std::string_view digits = value;
    if (digits.starts_with('+') && !digits.starts_with("+-")) digits.remove_prefix(1);
    int number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return invalid();
    }
    *flag->number = number;
  }
  result.rest = args.subspan(args.size());
  return result;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : flags_) {
    std::string left = fmt::format("--{}", f.name);
    if (!f.value_name.empty()) left += fmt::format(" {}", f.value_name);
    std::string help = f.help;
    if (!f.default_text.empty()) help += fmt::format(" (default {})", f.default_text);
    out += fmt::format("  {:<24} {}\n", left, help);
  }
  return out;
}

}  // namespace quadrel::cli
