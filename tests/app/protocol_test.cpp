// The protocol reference, docs/protocol.md, held against the code: every
// command in the core's table and every event type has a section there, and
// every section names one of them; and no event in the core's sources is
// built with a type the list of event types does not have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/event_types.h"

namespace tovali::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::filesystem::path kSourceDir = TOVALI_SOURCE_DIR;

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of the "### `name`" sections under the "## <part>" heading.
std::vector<std::string> Sections(const std::string& text, std::string_view part) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("## ")) inside = line.substr(3) == part;
    if (!inside || !line.starts_with("### ")) continue;
    std::string name = line.substr(4);
    std::erase(name, '`');
    names.push_back(name);
  }
  return names;
}

// What `wanted` has and `have` lacks, each once.
std::vector<std::string> Missing(const std::vector<std::string>& wanted, const std::vector<std::string>& have) {
  std::set<std::string> found(have.begin(), have.end());
  std::set<std::string> missing;
  for (const std::string& name : wanted) {
    if (!found.contains(name)) missing.insert(name);
  }
  return {missing.begin(), missing.end()};
}

std::vector<std::string> Repeated(const std::vector<std::string>& names) {
  std::set<std::string> seen, repeated;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) repeated.insert(name);
  }
  return {repeated.begin(), repeated.end()};
}

template <typename Names>
std::vector<std::string> Strings(const Names& names) {
  return {names.begin(), names.end()};
}

// The event types written as literals in C++ text: {"type", "x"}, ["type"] = "x"
// and, in hand-written JSON, \"type\":\"x\".
std::vector<std::string> LiteralTypes(const std::string& text) {
  static const std::regex kForms[] = {
      std::regex(R"re("type"\s*,\s*"([^"]*)")re"),
      std::regex(R"re(\["type"\]\s*=\s*"([^"]*)")re"),
      std::regex(R"re(\\"type\\"\s*:\s*\\"([^\\"]*)\\")re"),
  };
  std::vector<std::string> types;
  for (const std::regex& form : kForms) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), form); it != std::sregex_iterator(); ++it) {
      types.push_back((*it)[1]);
    }
  }
  return types;
}

TEST(Protocol, EveryCommandHasOneSectionAndEverySectionACommand) {
  const auto documented = Sections(ReadText(kSourceDir / "docs/protocol.md"), "Commands");
  const auto actions = Strings(App::Actions());
  ASSERT_FALSE(actions.empty());
  EXPECT_THAT(Repeated(actions), IsEmpty()) << "commands in the table twice";
  EXPECT_THAT(Missing(actions, documented), IsEmpty()) << "commands without a section in docs/protocol.md";
  EXPECT_THAT(Missing(documented, actions), IsEmpty()) << "sections in docs/protocol.md for no command";
  EXPECT_THAT(Repeated(documented), IsEmpty()) << "commands with two sections in docs/protocol.md";
}

TEST(Protocol, EveryEventTypeHasOneSectionAndEverySectionAType) {
  const auto documented = Sections(ReadText(kSourceDir / "docs/protocol.md"), "Events");
  const auto types = Strings(events::kTypes);
  EXPECT_THAT(Repeated(types), IsEmpty()) << "event types listed twice";
  EXPECT_THAT(Missing(types, documented), IsEmpty()) << "event types without a section in docs/protocol.md";
  EXPECT_THAT(Missing(documented, types), IsEmpty()) << "sections in docs/protocol.md for no event type";
  EXPECT_THAT(Repeated(documented), IsEmpty()) << "event types with two sections in docs/protocol.md";
}

// A constant for a type that was left out of the list would escape the two
// tests above.
TEST(Protocol, EveryTypeConstantIsInTheList) {
  const std::string header = ReadText(kSourceDir / "src/app/event_types.h");
  const std::regex constant(R"re(inline constexpr char k\w+\[\] = "([^"]*)")re");
  std::vector<std::string> defined;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), constant); it != std::sregex_iterator(); ++it) {
    defined.push_back((*it)[1]);
  }
  EXPECT_THAT(Missing(defined, Strings(events::kTypes)), IsEmpty()) << "constants missing from events::kTypes";
  EXPECT_EQ(defined.size(), events::kTypes.size());
}

TEST(Protocol, TypeLiteralsAreFoundInEveryForm) {
  EXPECT_THAT(LiteralTypes(R"({{"type", "one"}, {"text", t}})"), ElementsAre("one"));
  EXPECT_THAT(LiteralTypes(R"(event["type"] = "two";)"), ElementsAre("two"));
  EXPECT_THAT(LiteralTypes(R"(text += ",\"type\":\"three\"}";)"), ElementsAre("three"));
  EXPECT_THAT(LiteralTypes(R"({{"type", events::kStatus}}; if (key == "type") {})"), IsEmpty());
}

// The core's folders that build events. The remote sources are left out: they
// read and write other programs' JSON, whose "type" keys mean other things.
TEST(Protocol, EventsBuiltInTheSourcesHaveListedTypes) {
  const auto types = Strings(events::kTypes);
  std::set<std::string> scanned;
  for (const char* folder : {"src/app", "src/native", "src/delivery", "src/stream", "src/swarm", "src/base"}) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(kSourceDir / folder)) {
      const auto extension = item.path().extension();
      if (!item.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      scanned.insert(item.path().lexically_relative(kSourceDir).generic_string());
      EXPECT_THAT(Missing(LiteralTypes(ReadText(item.path())), types), IsEmpty())
          << item.path().lexically_relative(kSourceDir) << " builds events of types not in events::kTypes";
    }
  }
  // The scan reached the files that build events.
  EXPECT_TRUE(scanned.contains("src/app/events.cpp"));
  EXPECT_TRUE(scanned.contains("src/app/seek_session.cpp"));
}

}  // namespace
}  // namespace tovali::app
