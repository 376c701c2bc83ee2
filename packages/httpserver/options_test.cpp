#include "httpserver/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/pipe.hpp"
#include "worker/worker.hpp"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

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
      linewriter::LineWriter out(thread, pipe.writeEnd(), 40);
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
}  // namespace httpserver
