// The Secret Service credential store against a real gnome-keyring-daemon
// (started by run_with_keyring.sh), and without any keyring.
#include <gtest/gtest.h>

#include "base/credentials.h"

namespace tovali {
namespace {

using namespace std::chrono_literals;

TEST(SecretService, WithKeyringSavesLooksUpAndRemoves) {
  auto store = SecretService();
  auto ctx = Context::WithTimeout(Context::Background(), 20s).first;
  const std::string key = std::string("https:https://h/v.mp4\0me", 24);
  ASSERT_TRUE(store->Save(ctx, key, "Tovali test", "first")) ;
  ASSERT_TRUE(store->Save(ctx, key, "Tovali test", "second"));
  auto found = store->Lookup(ctx, key);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, "second");
  // Keys differing after the NUL byte are different items.
  EXPECT_FALSE(*store->Lookup(ctx, std::string("https:https://h/v.mp4\0you", 25)));
  ASSERT_TRUE(store->Remove(ctx, key));
  EXPECT_FALSE(*store->Lookup(ctx, key));
  EXPECT_TRUE(store->Remove(ctx, key));  // removing again is fine
}

TEST(SecretService, WithoutKeyringFailsQuickly) {
  auto store = SecretService();
  auto ctx = Context::WithTimeout(Context::Background(), 20s).first;
  auto start = Clock::now();
  auto saved = store->Save(ctx, "sftp:h:22:u", "Tovali test", "pw");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Text().starts_with("The system keyring is not available"));
  EXPECT_FALSE(store->Lookup(ctx, "sftp:h:22:u"));
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace tovali
