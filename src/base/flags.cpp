/*
 * Matches command-line arguments against registered options and stores each value straight through
 * the option's target pointer. Parse only reports its outcome; ParseOrExit turns that outcome into
 * output and an exit status. Targets must outlive the parse, and options seen before an error have
 * already been stored.
 */
#include "base/flags.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace tovali {

void FlagSet::AddString(std::string name, std::string help, std::string* target) {
  flags_.push_back({std::move(name), std::move(help), target});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& flag : flags_) {
    // The pointer leads into flags_, so a later AddString may invalidate it. With duplicate names,
    // the first registered wins.
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed parsed;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an ordinary argument and ends the options too.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the options
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::kError, "bad flag syntax: " + arg, {}};
    }
    std::string value;
    bool has_value = false;
    // Only the first "=" splits: "-a=b=c" gives a the value "b=c", and "-a=" gives it an empty
    // one.
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (!flag) {
      // Tested only after the lookup fails, so a program may define its own h or help.
      if (name == "h" || name == "help") return {Outcome::kHelp, "", {}};
      return {Outcome::kError, "flag provided but not defined: -" + name, {}};
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return {Outcome::kError, "flag needs an argument: -" + name, {}};
      // The next argument is taken even if it begins with a dash. For "-a x file", i moves to 1
      // here and to 2 in the loop, so rest starts at "file".
      value = args[++i];
    }
    *flag->target = value;
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text = "Usage of " + program_ + ":\n";
  for (const Flag* flag : sorted) {
    text += "  -" + flag->name + " string\n    \t" + flag->help + "\n";
  }
  return text;
}

std::vector<std::string> ParseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  auto parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::kOk:
      return parsed.rest;
    case FlagSet::Outcome::kHelp:
      std::cerr << flags.Usage() << std::flush;
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::cerr << parsed.message << "\n" << flags.Usage() << std::flush;
      std::exit(2);
  }
  return {};
}

}  // namespace tovali
