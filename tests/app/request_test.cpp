#include "app/request.h"

#include <gtest/gtest.h>

namespace tovali::app {
namespace {

TEST(Request, DecodesEveryKey) {
  auto r = decode_request(R"({"action":"metrics","query":7,"path":"/a","destination":"/b",
      "config":{"protocol":"sftp","host":"h","port":22,"remember":true},"enabled":true,
      "paths":["/x","/y"],"buffered":12.5,"playing":true,"session":"1-k","position":3.25,
      "duration":60,"direction":-1,"loaded":true,"unknown":{"ignored":[1]}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Action, "metrics");
  EXPECT_EQ(r->Query, 7u);
  EXPECT_EQ(r->Path, "/a");
  EXPECT_EQ(r->Destination, "/b");
  EXPECT_EQ(r->Config.Protocol, "sftp");
  EXPECT_EQ(r->Config.Port, 22);
  EXPECT_TRUE(r->Config.Remember);
  EXPECT_TRUE(r->Enabled);
  EXPECT_EQ(r->Paths, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(r->Buffered, 12.5);
  EXPECT_TRUE(r->Playing);
  EXPECT_EQ(r->Session, "1-k");
  EXPECT_EQ(r->Position, 3.25);
  EXPECT_EQ(r->Duration, 60);
  EXPECT_EQ(r->Direction, -1);
  EXPECT_TRUE(r->Loaded);
}

TEST(Request, MissingKeysAreZero) {
  auto r = decode_request(R"({"action":"play"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, "");
  EXPECT_EQ(r->Query, 0u);
  EXPECT_FALSE(r->Enabled);
  EXPECT_TRUE(r->Paths.empty());
  EXPECT_EQ(r->Config, remote::Config{});
}

TEST(Request, AnyKeyOfTheWrongTypeRejectsTheCommand) {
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
    EXPECT_FALSE(decode_request(text)) << text;
  }
}

}  // namespace
}  // namespace tovali::app
