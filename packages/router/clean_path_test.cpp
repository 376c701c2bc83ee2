#include "router/clean_path.hpp"

#include <gtest/gtest.h>

namespace router {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/healthz", "/healthz"},
      {"/healthz/", "/healthz/"},
      {"//", "/"},
      {"//api/v1//identity", "/api/v1/identity"},
      {"/api/v1//", "/api/v1/"},
      {"/./healthz", "/healthz"},
      {"/a/./b/.", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/a/b/../..", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/../../b/", "/b/"},
      {"/%2e/a", "/a"},
      {"/a/%2E%2e/b", "/b"},
      {"/a/.%2E", "/"},
      {"/a/%2e%2e%2e", "/a/%2e%2e%2e"},  // three dots is an ordinary name
      {"/a/...", "/a/..."},
      {"/.a/b.", "/.a/b."},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // an encoded slash keeps ".." inside one segment
      {"/a/%zz/..", "/a/"},            // a bad escape is an ordinary name
      {"/%68ealth", "/%68ealth"},      // segments that stay keep their encoding
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace router
