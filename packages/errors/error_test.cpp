/*
 * Checks that wrapping keeps both the joined text and the chain of causes, and that is() goes by
 * identity.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace errors {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndJoinsText) {
  Error root("no such file or directory");
  Error mid = Error::wrap("open /x", root);
  Error top = Error::wrap("read config", mid);
  EXPECT_EQ(top.text(), "read config: open /x: no such file or directory");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "open /x: no such file or directory");
  // wrap received a copy of root, but the copy shares its node, so the walk finds it two causes
  // down.
  EXPECT_TRUE(top.is(root));
  EXPECT_TRUE(top.is(mid));
  EXPECT_EQ(root.cause(), nullptr);
}

TEST(ErrorTest, IdentityIsNotText) {
  Error a("closed");
  Error b("closed");
  Error copy = a;
  EXPECT_TRUE(copy.is(a));
  EXPECT_FALSE(b.is(a));
}

}  // namespace
}  // namespace errors
