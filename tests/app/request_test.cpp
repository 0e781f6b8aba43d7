/*
 * Hands JSON text to DecodeRequest and checks the request or the error that comes back. One
 * complete command fixes what each key becomes, and a nearly empty one fixes what absent keys
 * leave behind. The rest is about refusal: one value of the wrong type turns down the whole
 * command, an error text must not repeat what was sent, and a NUL in a path or name gets an error
 * type and wording of its own. A seeded run of damaged commands ends the file and checks that bad
 * input comes back as a value, not as an exception.
 */
#include "app/request.h"

#include <gtest/gtest.h>

#include <random>

namespace tovali::app {
namespace {

TEST(Request, DecodesEveryKey) {
  // The last key is one the decoder does not know, with an object and an array inside, so unknown
  // keys must be skipped whole and not refused. Whole numbers serve for fractional fields too, as
  // with 60 for the duration.
  auto r = DecodeRequest(R"({"action":"metrics","query":7,"path":"/a","destination":"/b",
      "config":{"protocol":"sftp","host":"h","port":22,"remember":true},"enabled":true,
      "paths":["/x","/y"],"buffered":12.5,"playing":true,"session":"1-k","position":3.25,
      "duration":60,"direction":-1,"loaded":true,"unknown":{"ignored":[1]}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->action, "metrics");
  EXPECT_EQ(r->query, 7u);
  EXPECT_EQ(r->path, "/a");
  EXPECT_EQ(r->destination, "/b");
  EXPECT_EQ(r->config.protocol, "sftp");
  EXPECT_EQ(r->config.port, 22);
  EXPECT_TRUE(r->config.remember);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->paths, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(r->buffered, 12.5);
  EXPECT_TRUE(r->playing);
  EXPECT_EQ(r->session, "1-k");
  EXPECT_EQ(r->position, 3.25);
  EXPECT_EQ(r->duration, 60);
  EXPECT_EQ(r->direction, -1);
  EXPECT_TRUE(r->loaded);
}

// A request does not tell an absent key from one sent as zero: no query and a query of 0 both read
// as 0.
TEST(Request, MissingKeysAreZero) {
  auto r = DecodeRequest(R"({"action":"play"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "");
  EXPECT_EQ(r->query, 0u);
  EXPECT_FALSE(r->enabled);
  EXPECT_TRUE(r->paths.empty());
  EXPECT_EQ(r->config, remote::Config{});
}

TEST(Request, AnyKeyOfTheWrongTypeRejectsTheCommand) {
  // Numbers are not converted: 1.5 is no query and 0.5 no direction, and neither 1 nor "true"
  // passes for a boolean. The last five texts are not JSON, or JSON that is no object, or an
  // object cut off before its brace.
  for (auto text : {
           R"({"action":1})", R"({"query":-1})", R"({"query":1.5})", R"({"query":"1"})",
           R"({"path":["/a"]})", R"({"destination":false})", R"({"config":"sftp"})",
           R"({"config":{"protocol":"sftp","host":"h","port":"22"}})",
           R"({"config":{"remember":"yes"}})", R"({"config":{"user":7}})", R"({"enabled":"true"})",
           R"({"enabled":1})", R"({"paths":"/a"})", R"({"paths":[1]})", R"({"buffered":"1"})",
           R"({"buffered":true})", R"({"playing":0})", R"({"session":1})", R"({"position":"0"})",
           R"({"duration":[]})", R"({"direction":0.5})", R"({"direction":"1"})",
           R"({"loaded":"true"})", "not json", "[]", "\"play\"", "42", "{\"action\":\"play\"",
       }) {
    EXPECT_FALSE(DecodeRequest(text)) << text;
  }
}

TEST(Request, RefusalsNeverQuoteTheCommand) {
  // The two texts fail at different stages. The first breaks off after the password, so parsing
  // fails; the second is well-formed and fails on the type of its port. Neither message may carry
  // the password along.
  for (auto text : {R"({"action":"connect","config":{"password":"hunter2",)",
                    R"({"action":"connect","config":{"password":"hunter2","port":"x"}})"}) {
    auto r = DecodeRequest(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos) << r.error().Text();
    EXPECT_FALSE(r.error().As<NulInCommand>());
  }
}

TEST(Request, NulInAnyPathOrNameIsRefusedForTheUser) {
  using namespace std::string_literals;
  // These raw strings hold the six characters of the escape, not a NUL byte. The NUL appears only
  // once the JSON is decoded, so a search of the incoming text for a zero byte would miss it.
  for (const auto& text : {R"({"action":"local","path":"/media\u0000/x"})"s,
                           R"({"action":"download","path":"/a","destination":"a.mp4\u0000/../x"})"s,
                           R"({"action":"move","path":"/a","destination":"b.mp4\u0000.txt"})"s,
                           R"({"action":"scene","paths":["/a","/b\u0000"]})"s,
                           R"({"action":"connect","config":{"host":"h\u0000.example"}})"s,
                           R"({"action":"connect","config":{"path":"/\u0000"}})"s}) {
    auto r = DecodeRequest(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().As<NulInCommand>()) << text;
    EXPECT_EQ(r.error().Text(), "Paths and names cannot contain NUL characters");
  }
  // A password may hold any character; it never names a file.
  EXPECT_TRUE(DecodeRequest(R"({"action":"connect","config":{"password":"a\u0000b"}})"));
}

// Mutations of a valid command: the decoder answers every one with a value.
TEST(Request, RandomMutationsNeverThrow) {
  const std::string seed_text =
      R"({"action":"connect","query":3,"paths":["/a"],"config":{"protocol":"sftp","host":"h",)"
      R"("port":22,"user":"u","password":"p","remember":true},"position":1.5})";
  using namespace std::string_literals;
  // The s suffix keeps the characters after \0, which a plain C string would lose. The last two
  // bytes are not valid UTF-8.
  const std::string alphabet = "{}[]\":,0123456789.-eE\\u\0 truefalsn\xff\x80"s;
  // A fixed seed gives the same mutations on every run, so a failure can be repeated.
  std::mt19937 random(20261215);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = seed_text;
    const int edits = 1 + static_cast<int>(random() % 8);
    // Erasing can empty the text, and the next edit would then take a remainder by zero. The empty
    // text still goes to the decoder.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = random() % text.size();
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1 + random() % 4); break;
      }
    }
    EXPECT_NO_THROW({
      if (DecodeRequest(text)) ++decoded;
    }) << text;
  }
  // The mutations must leave some commands valid, or the decoder's paths past parsing went untried.
  EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace tovali::app
