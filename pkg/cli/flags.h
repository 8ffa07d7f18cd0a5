#pragma once
// Command-line options as both programs read them: "--name value", "--name=value", the same
// with a single dash; switches take no value ("--debug=true" and "--debug=false" are accepted
// too); "-h", "-help" and "--help" ask for the usage.
//
//   cli::FlagSet flags;
//   flags.Text("server", "address", "server address or socket path", &options.server);
//   auto parsed = flags.Parse(args, cli::FlagSet::Extra::kStop);

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quadrel::cli {

class FlagSet {
 public:
  // What an argument that is not an option means.
  enum class Extra {
    kReject,  // an error ("unexpected argument: %s")
    kStop,    // the end of the options; it and all after it are left over ("--" is dropped)
  };

  struct Result {
    bool help = false;                       // -h, -help or --help was given
    std::span<const std::string_view> rest;  // the arguments after the options
  };

  // Registers an option writing into *target; the value *target holds now is its default,
  // shown in the usage unless empty or 0. The targets must outlive the FlagSet's use.
  FlagSet& Text(std::string_view name, std::string_view value_name, std::string_view help,
                std::string* target);
  FlagSet& Int(std::string_view name, std::string_view value_name, std::string_view help,
               int* target);
  FlagSet& Switch(std::string_view name, std::string_view help, bool* target);

  // Errors: "flag provided but not defined: %s", "flag needs an argument: -%s",
  // "invalid value %s for flag -%s", and with kReject "unexpected argument: %s".
  std::expected<Result, Error> Parse(std::span<const std::string_view> args, Extra extra) const;

  // "Usage of <program>:" and the options in the order registered, each as
  // "  --name value                help text (default \"x\")": the help from the 31st
  // column, wrapped at spaces within 80 columns; an option too long for the first column
  // stands on a line of its own, its help below it.
  std::string Usage(std::string_view program) const;

 private:
  enum class Kind { kText, kInt, kSwitch };
  struct Flag {
    std::string name;
    std::string value_name;
    std::string help;
    std::string default_text;
    Kind kind;
    std::string* text = nullptr;
    int* number = nullptr;
    bool* on = nullptr;
  };
  const Flag* Find(std::string_view name) const;

  std::vector<Flag> flags_;
};

}  // namespace quadrel::cli
