#include "linewriter/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/pipe.hpp"

namespace linewriter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::Pipe;

std::string numbered(int i) {
  return "line " + std::to_string(i) + std::string(i % 97, '.') + "\n";
}

TEST(LineWriterTest, ReaderThatKeepsUpGetsEveryLineInOrder) {
  Pipe pipe;
  std::string got;
  std::thread reader([&] { got = pipe.readAll(); });
  std::string want;
  {
    worker::Worker thread;
    LineWriter writer(thread, pipe.writeEnd(), 1 << 20);
    pipe.closeWrite();  // the writer has a descriptor of its own
    for (int i = 0; i < 2000; ++i) {
      want += numbered(i);
      EXPECT_TRUE(writer.push([i](std::uint64_t dropped) {
        EXPECT_EQ(dropped, 0u);
        return numbered(i);
      }));
    }
    // A line longer than the whole buffer still goes out when the buffer is empty.
    EXPECT_TRUE(writer.flush(Clock::now() + 30s));
    const std::string huge(3 << 20, 'h');
    EXPECT_TRUE(writer.push([&](std::uint64_t) { return huge + "\n"; }));
    want += huge + "\n";
  }
  reader.join();
  EXPECT_EQ(got, want);
}

// With nobody reading, pushing never waits: lines fill the buffer, the rest is dropped and
// counted, and the count reaches the first line queued once the reader is back.
TEST(LineWriterTest, StalledReaderCostsLinesNotTime) {
  Pipe pipe;
  const std::size_t filler = pipe.fill();
  ASSERT_GT(filler, 0u);
  const std::string line(99, 'x');
  constexpr std::size_t kCapacity = 1000;
  constexpr int kPushed = 50;
  std::string got;
  std::thread reader;
  int queued = 0;
  {
    worker::Worker thread;
    LineWriter writer(thread, pipe.writeEnd(), kCapacity);
    pipe.closeWrite();
    for (int i = 0; i < kPushed; ++i) {
      queued += writer.push([&](std::uint64_t) { return line + "\n"; }) ? 1 : 0;
    }
    // The line stuck in its write still takes its room in the buffer.
    EXPECT_EQ(queued, static_cast<int>(kCapacity / (line.size() + 1)));
    EXPECT_FALSE(writer.flush(Clock::now() + 50ms));

    reader = std::thread([&] { got = pipe.readAll(); });
    EXPECT_TRUE(writer.flush(Clock::now() + 30s));
    EXPECT_TRUE(writer.push(
        [](std::uint64_t dropped) { return "after " + std::to_string(dropped) + "\n"; }));
    EXPECT_TRUE(writer.push([](std::uint64_t dropped) {
      EXPECT_EQ(dropped, 0u) << "the count is reported once";
      return std::string("last\n");
    }));
  }
  reader.join();  // the output ends when the writer has closed its descriptor
  std::string want(filler, '#');
  for (int i = 0; i < queued; ++i) want += line + "\n";
  want += "after " + std::to_string(kPushed - queued) + "\nlast\n";
  EXPECT_EQ(got, want);
}

// A writer whose reader never comes back is still destroyed: it waits a bounded time and leaves
// the stuck line to its thread.
TEST(LineWriterTest, DestroyedWhileStalled) {
  Pipe pipe;
  pipe.fill();
  const auto start = Clock::now();
  {
    worker::Worker thread;
    LineWriter writer(thread, pipe.writeEnd());
    writer.push([](std::uint64_t) { return std::string("stuck\n"); });
  }
  EXPECT_LT(Clock::now() - start, 30s);
  pipe.closeRead();  // the stuck write now fails and the thread ends
}

// Diagnostics that a stalled reader made the writer drop are counted on the next line that gets
// through, a single one included.
TEST(StampedLinesTest, NoteLinesDropped) {
  for (int dropped : {1, 3}) {
    SCOPED_TRACE(dropped);
    testsupport::Pipe pipe;
    const std::size_t filler = pipe.fill();
    std::string got;
    std::thread reader;
    {
      worker::Worker thread;
      // Room for the one line that is stuck in its write.
      LineWriter out(thread, pipe.writeEnd(), 40);
      pipe.closeWrite();
      const auto diagnose = stampedLines(out);
      for (int i = 0; i <= dropped; ++i) diagnose("http: stuck");
      reader = std::thread([&] { got = pipe.readAll(); });
      EXPECT_TRUE(out.flush(std::chrono::steady_clock::now() + 30s));
      diagnose("http: after");
    }
    reader.join();
    ASSERT_GT(got.size(), filler);
    got.erase(0, filler);
    // Each line starts with "yyyy/mm/dd hh:mm:ss ".
    const std::size_t stamp = 20;
    const std::size_t second = got.find('\n') + 1;
    ASSERT_NE(second, 0u) << got;
    EXPECT_EQ(got.substr(stamp, second - stamp), "http: stuck\n");
    EXPECT_EQ(got.substr(second + stamp),
              "http: after (" + std::to_string(dropped) + " lines dropped)\n");
    EXPECT_EQ(got[4], '/');
    EXPECT_EQ(got[second + 19], ' ');
  }
}

}  // namespace
}  // namespace linewriter
