// Command-line options in the single-dash long style: "-name value" or
// "-name=value" ("--name" works too). Parsing stops at the first argument
// that is not an option, or after "--".
#pragma once

#include <string>
#include <vector>

namespace tovali {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text option; `target` keeps its value when the option is absent.
  void AddString(std::string name, std::string help, std::string* target);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string message;  // for errors: what was wrong, without the usage
    std::vector<std::string> rest;  // arguments after the options
  };
  Parsed Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and every option with its help, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* target;
  };
  Flag* Find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
};

// Parses and acts like a command-line program: prints the problem and the
// usage on standard error and exits with status 2 on a bad option, or the
// usage and status 0 for -h / -help.
std::vector<std::string> ParseOrExit(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace tovali
