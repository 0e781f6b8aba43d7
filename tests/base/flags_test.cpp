#include "base/flags.h"

#include <gtest/gtest.h>

namespace tovali {
namespace {

struct Options {
  std::string open, data_dir;
};

FlagSet make(Options& options) {
  FlagSet flags("tovali");
  flags.add_string("open", "Open something", &options.open);
  flags.add_string("data-dir", "Data folder", &options.data_dir);
  return flags;
}

TEST(Flags, ValueStyles) {
  struct Case {
    std::vector<std::string> args;
    std::string open, data_dir;
    std::vector<std::string> rest;
  };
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
    auto parsed = flags.parse(c.args);
    EXPECT_EQ(parsed.outcome, FlagSet::Outcome::ok);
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
  for (const auto& c : std::vector<Case>{
           {{"-bogus"}, FlagSet::Outcome::error, "flag provided but not defined: -bogus"},
           {{"-open"}, FlagSet::Outcome::error, "flag needs an argument: -open"},
           {{"---open", "x"}, FlagSet::Outcome::error, "bad flag syntax: ---open"},
           {{"-=x"}, FlagSet::Outcome::error, "bad flag syntax: -=x"},
           {{"-h"}, FlagSet::Outcome::help, ""},
           {{"--help"}, FlagSet::Outcome::help, ""},
       }) {
    Options options;
    auto flags = make(options);
    auto parsed = flags.parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(parsed.message, c.message);
  }
  Options options;
  EXPECT_EQ(make(options).usage(),
            "Usage of tovali:\n  -data-dir string\n    \tData folder\n  -open string\n    \tOpen something\n");
}

}  // namespace
}  // namespace tovali
