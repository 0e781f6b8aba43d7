/*
 * Runs a command-line parser over tables of argument lists. Each case builds fresh options and a
 * flag set that writes into them through pointers, parses, then compares the outcome with the
 * stored values and leftover arguments, or with the error message.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace tovali {
namespace {

struct Options {
  std::string open, data_dir;
};

// The returned flag set holds pointers into `options`, so `options` must outlive it and stay in
// place until parsing is done.
FlagSet make(Options& options) {
  FlagSet flags("tovali");
  flags.AddString("open", "Open something", &options.open);
  flags.AddString("data-dir", "Data folder", &options.data_dir);
  return flags;
}

TEST(Flags, ValueStyles) {
  struct Case {
    std::vector<std::string> args;
    std::string open, data_dir;
    std::vector<std::string> rest;
  };
  // A flag without "=" takes the next argument whatever it looks like, so "-open -data-dir" stores
  // "-data-dir". Parsing stops at the first plain argument or after "--", and the remainder goes
  // to `rest` unread: in "-open x file -data-dir y" the data folder stays empty.
  for (const auto& c : std::vector<Case>{
           {{}, "", "", {}},
           {{"-open", "/v.mp4"}, "/v.mp4", "", {}},
           {{"-open=/v.mp4", "-data-dir", "/tmp/x"}, "/v.mp4", "/tmp/x", {}},
           {{"--open", "a=b"}, "a=b", "", {}},
           {{"-open="}, "", "", {}},
           {{"-open", "-data-dir"}, "-data-dir", "", {}},
           {{"-open", "x", "file", "-data-dir", "y"}, "x", "", {"file", "-data-dir", "y"}},
           {{"--", "-open"}, "", "", {"-open"}},
       }) {
    Options options;
    auto flags = make(options);
    auto parsed = flags.Parse(c.args);
    EXPECT_EQ(parsed.outcome, FlagSet::Outcome::kOk);
    EXPECT_EQ(options.open, c.open);
    EXPECT_EQ(options.data_dir, c.data_dir);
    EXPECT_EQ(parsed.rest, c.rest);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  };
  // One or two dashes introduce a flag, three are a syntax error, and so is an empty name before
  // "=".
  for (const auto& c : std::vector<Case>{
           {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
           {{"-open"}, FlagSet::Outcome::kError, "flag needs an argument: -open"},
           {{"---open", "x"}, FlagSet::Outcome::kError, "bad flag syntax: ---open"},
           {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
           {{"-h"}, FlagSet::Outcome::kHelp, ""},
           {{"--help"}, FlagSet::Outcome::kHelp, ""},
       }) {
    Options options;
    auto flags = make(options);
    auto parsed = flags.Parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(parsed.message, c.message);
  }
  Options options;
  // "open" was added first but is listed second, so the usage text does not follow the order of
  // registration.
  EXPECT_EQ(make(options).Usage(),
            "Usage of tovali:\n  -data-dir string\n    \tData folder\n  -open string\n    \tOpen something\n");
}

}  // namespace
}  // namespace tovali
