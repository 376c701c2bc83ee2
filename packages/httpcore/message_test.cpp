/*
 * Checks how request targets are split and decoded, how bodies built from shared pieces compare
 * and copy, and how a capped reader enforces its limit. The target and body tests are plain tables
 * or pointer comparisons. The reader tests stack a CappedBodyReader on a scripted inner reader,
 * let drain() pull it to its end or its second error, and use run() to finish that coroutine
 * inside an ordinary synchronous test.
 */
#include "httpcore/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <string>
#include <vector>

namespace httpcore {
namespace {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> task) {
  // Each call gets its own io_context. run() returns once the task has finished, so get() finds
  // the result ready, and it rethrows whatever the task threw.
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

TEST(ParseTargetTest, SplitsAndDecodes) {
  struct Case {
    std::string target;
    std::string rawPath, path, rawQuery;
  };
  // Splitting comes before decoding and happens at the first "?", so "/a?b?c" leaves "b?c" as the
  // query. Decoding is a single pass over the path: "%2F" becomes an ordinary slash that only
  // rawPath still tells apart, dot segments are not resolved, and "+" stays a plus. The "%00" case
  // gives its length, 5, because a bare literal would end at the NUL.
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
    // The streamed text is evaluated only when the assertion fails, so err is dereferenced only
    // when it holds an error.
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
  // A target that does not start with a slash is quoted whole, while a bad escape is quoted alone:
  // at most three characters, fewer when the target ends first, as "%4" does.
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
  // Equal bytes would also pass with a deep copy; equal addresses show that the storage is shared.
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
  // The dropped pieces come after the shared one, which therefore keeps index 1 for the address
  // check below.
  const Body body({own("head "), shared, own(""), nullptr, own(" tail")});
  EXPECT_EQ(body.pieces(), 3u);  // the empty and the null piece take no place
  // 5 + 1000 + 5 bytes.
  EXPECT_EQ(body.size(), 1010u);
  EXPECT_EQ(body, "head " + std::string(1000, 's') + " tail");
  // " tale" is as long as " tail", so comparing sizes is not enough: the bytes of the last piece
  // must differ.
  EXPECT_FALSE(body == "head " + std::string(1000, 's') + " tale");
  EXPECT_EQ(body.text(), "head " + std::string(1000, 's') + " tail");
  const Body copy = body;
  EXPECT_EQ(copy.piece(1).data(), shared->data());

  // Past the most a body holds, the rest is joined into its last piece.
  const Body many({own("a"), own("b"), own("c"), own("d"), own("e"), own("f"), own("g")});
  EXPECT_EQ(many.pieces(), Body::kMaxPieces);
  EXPECT_EQ(many, "abcdefg");
  // Seven pieces go in and a, b, c and d stay single, so this expectation is tied to a kMaxPieces
  // of 5.
  EXPECT_EQ(many.piece(Body::kMaxPieces - 1), "efg");
}

// PiecesReader serves a fixed body at most `piece` bytes per read.
class PiecesReader : public BodyReader {
 public:
  PiecesReader(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  asio::awaitable<errors::Result<std::size_t>> readSome(std::span<char> buffer) override {
    // pos_ never passes the body's size, so the subtraction cannot wrap. At the end n is 0, which
    // readers take as the end of the body; a piece_ of 0 would look the same from the start.
    std::size_t n = std::min({buffer.size(), piece_, body_.size() - pos_});
    std::copy_n(body_.data() + pos_, n, buffer.data());
    pos_ += n;
    totalRead += n;
    co_return errors::Result<std::size_t>{n, std::nullopt};
  }
  // Public so that a test holding the inner reader can see how much the reader above it has taken.
  std::size_t totalRead = 0;

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

struct Drained {
  std::string body;
  errors::MaybeError error;
  std::size_t errorReads = 0;  // reads that failed, the drain stops after the second
};

asio::awaitable<Drained> drain(BodyReader& reader, std::size_t bufferSize) {
  Drained out;
  std::vector<char> buffer(bufferSize);
  // The bound keeps a reader that never ends from hanging the test.
  for (int i = 0; i < 10000; ++i) {
    auto got = co_await reader.readSome(buffer);
    if (!got.ok()) {
      out.error = got.error;
      // Reading goes on after the first error to show whether a second read fails too.
      if (++out.errorReads == 2) break;
      continue;
    }
    if (got.value == 0) break;
    out.body.append(buffer.data(), got.value);
  }
  co_return out;
}

TEST(CappedBodyReaderTest, FailsOnlyPastTheLimit) {
  struct Case {
    std::size_t bodySize;
    std::uint64_t limit;
    std::size_t piece, buffer;
    bool wantError;
  };
  // The pairs sit on both sides of the limit: 10 bytes under a limit of 10 pass, 11 fail, whether
  // they come at once or singly. With the largest limit, limit + 1 would wrap to 0, so a cap
  // computed that way would refuse this 5-byte body.
  const Case cases[] = {
      {0, 0, 4, 4, false},
      {1, 0, 4, 4, true},
      {10, 10, 3, 4, false},
      {10, 10, 100, 100, false},
      {11, 10, 100, 100, true},
      {11, 10, 1, 1, true},
      {10, 10, 10, 10, false},
      {1000, 10, 7, 64, true},
      {5, std::numeric_limits<std::uint64_t>::max(), 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "body " << c.bodySize << " limit " << c.limit << " piece "
                                    << c.piece << " buffer " << c.buffer);
    std::string body(c.bodySize, 'x');
    auto inner = std::make_shared<PiecesReader>(body, c.piece);
    CappedBodyReader capped(inner, c.limit);
    Drained got = run(drain(capped, c.buffer));
    // The limit + 1 below cannot wrap, since the case with the largest limit expects no error.
    if (c.wantError) {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->text(), "request body exceeds the limit");
      // Matches the error's identity, which callers can test for without comparing text.
      EXPECT_TRUE(got.error->is(bodyTooLargeError()));
      EXPECT_EQ(got.errorReads, 2u) << "the error must stick";
      // Every byte up to the limit is handed over before the error.
      EXPECT_EQ(got.body, body.substr(0, c.limit));
      // At most one byte past the limit is ever taken from the inner reader.
      EXPECT_LE(inner->totalRead, c.limit + 1);
      ASSERT_TRUE(capped.failure().has_value());
      EXPECT_TRUE(capped.failure()->is(bodyTooLargeError()));
    } else {
      EXPECT_FALSE(got.error.has_value()) << got.error->text();
      EXPECT_EQ(got.body, body);
      EXPECT_FALSE(capped.failure().has_value());
    }
  }
}

TEST(CappedBodyReaderTest, PassesInnerErrorsThrough) {
  class Failing : public BodyReader {
   public:
    asio::awaitable<errors::Result<std::size_t>> readSome(std::span<char>) override {
      co_return errors::Result<std::size_t>{0, errors::Error("connection reset")};
    }
  };
  // Nothing is read before the failure, so the limit of 10 plays no part and the inner error must
  // arrive unchanged.
  CappedBodyReader capped(std::make_shared<Failing>(), 10);
  Drained got = run(drain(capped, 8));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->text(), "connection reset");
}

}  // namespace
}  // namespace httpcore
