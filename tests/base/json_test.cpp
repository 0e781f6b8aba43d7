/*
 * Pins down how JSON is read into typed variables and written back as text. Reading is strict
 * about types but lenient about absence: a wrong type is an error, while a missing key or a null
 * leaves the variable as it was. Encoding shortens whole numbers and refuses values that JSON
 * cannot express.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovali {
namespace {

TEST(Json, StrictReadersRejectWrongTypes) {
  auto object = *json::Parse(
      R"({"s":"x","b":true,"i":-3,"u":7,"f":1.5,"whole":22.0,"big":1e30,"list":["a"],"n":null})");
  std::string s;
  bool b = false;
  int i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::vector<std::string> list;
  EXPECT_TRUE(json::Read(object, "s", s));
  EXPECT_TRUE(json::Read(object, "b", b));
  EXPECT_TRUE(json::Read(object, "i", i));
  EXPECT_TRUE(json::Read(object, "u", u));
  EXPECT_TRUE(json::Read(object, "f", f));
  EXPECT_TRUE(json::Read(object, "list", list));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  // Integers read as numbers too.
  EXPECT_TRUE(json::Read(object, "i", f));
  // -3 replaces the 1.5 read earlier, so the integer really was converted and stored.
  EXPECT_EQ(f, -3);

  // Missing keys and null leave the value alone.
  s = "kept";
  EXPECT_TRUE(json::Read(object, "missing", s));
  // Success here means "nothing to read", so a caller can set a default first and cannot tell null
  // from a missing key.
  EXPECT_TRUE(json::Read(object, "n", s));
  EXPECT_EQ(s, "kept");

  struct Case {
    const char* key;
    const char* target;
  };
  // The written form decides, not the value: 22.0 is refused as an int although it is whole. -3 is
  // refused for the unsigned target instead of wrapping to a huge number.
  for (auto c : {Case{"s", "bool"}, Case{"s", "int"}, Case{"b", "string"}, Case{"f", "int"},
                 Case{"whole", "int"}, Case{"big", "int"}, Case{"i", "uint"}, Case{"s", "double"},
                 Case{"list", "string"}, Case{"s", "list"}}) {
    std::string target = c.target;
    Status status;
    if (target == "bool") status = json::Read(object, c.key, b);
    if (target == "int") status = json::Read(object, c.key, i);
    if (target == "uint") status = json::Read(object, c.key, u);
    if (target == "string") status = json::Read(object, c.key, s);
    if (target == "double") status = json::Read(object, c.key, f);
    if (target == "list") status = json::Read(object, c.key, list);
    EXPECT_FALSE(status) << c.key << " as " << c.target;
  }
  auto mixed = *json::Parse(R"({"list":["a",1]})");
  // The first element is a valid string, but one wrong element fails the whole list.
  EXPECT_FALSE(json::Read(mixed, "list", list));
  // 4294967296 is 2^32, and cutting it to 32 bits would give 0, so the range has to be checked
  // before narrowing.
  auto too_big = *json::Parse(R"({"i":4294967296})");
  EXPECT_FALSE(json::Read(too_big, "i", i));
}

TEST(Json, EncodeWritesWholeNumbersWithoutFraction) {
  // The keys are given out of order and come out sorted. 10.0 and 1.0 lose their fraction, 0.5 and
  // 2.25 keep theirs.
  json::Json event = {{"rate", 10.0}, {"half", 0.5}, {"list", {1.0, 2.25}}, {"n", 3}};
  auto text = json::Encode(event);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"half":0.5,"list":[1,2.25],"n":3,"rate":10})");
  // The ordered type keeps "version" before "hosts", where sorting would swap them.
  auto ordered = json::EncodeIndented(json::OrderedJson{{"version", 2}, {"hosts", nullptr}});
  EXPECT_EQ(*ordered, "{\n  \"version\": 2,\n  \"hosts\": null\n}");
}

TEST(Json, EncodeRefusesNonFiniteNumbers) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::nan("")}) {
    // The bad number sits one object down, so checking just the top-level values would miss it.
    EXPECT_FALSE(json::Encode(json::Json{{"type", "transfer"}, {"nested", {{"rate", bad}}}}));
  }
}

TEST(Json, ParseErrors) {
  EXPECT_FALSE(json::Parse("not json"));
  EXPECT_FALSE(json::Parse("{\"a\":"));
  EXPECT_TRUE(json::Parse("{}"));
}

}  // namespace
}  // namespace tovali
