#include "httpcore/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpcore {
namespace {

TEST(ParseTargetTest, SplitsAndDecodes) {
  struct Case {
    std::string target;
    std::string rawPath, path, rawQuery;
  };
  const Case cases[] = {
      {"/", "/", "/", ""},
      {"/api/v1/health", "/api/v1/health", "/api/v1/health", ""},
      {"/a?x=1&y=%zz", "/a", "/a", "x=1&y=%zz"},  // the query is kept raw, never decoded
      {"/a?", "/a", "/a", ""},
      {"/a?b?c", "/a", "/a", "b?c"},
      {"/api/v1/%68ealth", "/api/v1/%68ealth", "/api/v1/health", ""},
      {"/a%2Fb", "/a%2Fb", "/a/b", ""},
      {"/%2e%2E", "/%2e%2E", "/..", ""},
      {"/x%00y%ff", "/x%00y%ff", std::string("/x\0y\xff", 5), ""},
      {"/sp%20ace+plus", "/sp%20ace+plus", "/sp ace+plus", ""},
  };
  for (const Case& c : cases) {
    // Strings left from an earlier target must not show through.
    TargetParts got{"/earlier/%70ath", "/earlier/path", "earlier=query"};
    const errors::MaybeError err = parseTarget(c.target, got);
    ASSERT_FALSE(err.has_value()) << c.target << ": " << err->text();
    EXPECT_EQ(got.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(got.path, c.path) << c.target;
    EXPECT_EQ(got.rawQuery, c.rawQuery) << c.target;
  }
}

TEST(ParseTargetTest, RejectsBadTargets) {
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid request target \"\""},
      {"*", "invalid request target \"*\""},
      {"api/v1", "invalid request target \"api/v1\""},
      {"/a%zz", "invalid URL escape \"%zz\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {"/a%", "invalid URL escape \"%\""},
      {"/a%g0?x", "invalid URL escape \"%g0\""},
  };
  for (const Case& c : cases) {
    TargetParts parts;
    const errors::MaybeError err = parseTarget(c.target, parts);
    ASSERT_TRUE(err.has_value()) << c.target;
    EXPECT_EQ(err->text(), c.error);
  }
}

TEST(BodyTest, CopiesOfAnAnswerShareItsBody) {
  Response made;
  made.body = std::string(300, 'x');
  const Response copy = made;
  EXPECT_EQ(copy.body, std::string(300, 'x'));
  EXPECT_EQ(copy.body.piece(0).data(), made.body.piece(0).data());

  made.body = "";
  EXPECT_TRUE(made.body.empty());
  EXPECT_EQ(made.body.size(), 0u);
  EXPECT_EQ(copy.body.size(), 300u) << "a copy keeps the body it was made with";
}

// A body of several pieces reads as their bytes in order; copies share every piece.
TEST(BodyTest, PiecesFollowEachOther) {
  const auto own = &Body::own;
  auto shared = own(std::string(1000, 's'));
  const Body body({own("head "), shared, own(""), nullptr, own(" tail")});
  EXPECT_EQ(body.pieces(), 3u);  // the empty and the null piece take no place
  EXPECT_EQ(body.size(), 1010u);
  EXPECT_EQ(body, "head " + std::string(1000, 's') + " tail");
  EXPECT_FALSE(body == "head " + std::string(1000, 's') + " tale");
  EXPECT_EQ(body.text(), "head " + std::string(1000, 's') + " tail");
  const Body copy = body;
  EXPECT_EQ(copy.piece(1).data(), shared->data());

  // Past the most a body holds, the rest is joined into its last piece.
  const Body many({own("a"), own("b"), own("c"), own("d"), own("e"), own("f"), own("g")});
  EXPECT_EQ(many.pieces(), Body::kMaxPieces);
  EXPECT_EQ(many, "abcdefg");
  EXPECT_EQ(many.piece(Body::kMaxPieces - 1), "efg");
}

}  // namespace
}  // namespace httpcore
