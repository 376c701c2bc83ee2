/*
 * Runs the logger against real pipes and compares the bytes that come out. Most tests set the zone
 * and a fixed clock, so that the time in a line is known, then log inside an inner scope: leaving
 * it destroys the Output, whose writer waits for queued lines, and only then is the result
 * checked. The later tests cover several threads at once, a reader that stalls and descriptors
 * that refuse writes.
 */
#include "jsonlog/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/pipe.hpp"
#include "worker/worker.hpp"

namespace jsonlog {
namespace {

using testsupport::Pipe;

// TimeZone sets the process's local zone for one test and restores it afterwards.
class TimeZone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer that
  // getenv returned. tzset makes the C library take up the new zone.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set, so that the destructor removes the variable again instead of
  // leaving it set to an empty value.
  std::optional<std::string> old_;
};

// Output is a logger's line writer on fd, with a worker thread of its own.
struct Output {
  explicit Output(int fd, std::size_t bytes = linewriter::LineWriter::kDefaultCapacity)
      : lines(thread, fd, bytes) {}
  // Must stay declared before lines: members are destroyed in reverse order, so the writer flushes
  // and lets go while its worker still exists.
  worker::Worker thread;
  linewriter::LineWriter lines;
};

Logger::Clock fixedClock(walltime::Time t) {
  return [t] { return t; };
}

const walltime::Time kWholeSecond = walltime::Time::fromCivil(2024, 5, 6, 7, 8, 9, 0);

TEST(LoggerTest, TimeInLocalZone) {
  struct Case {
    const char* tz;
    walltime::Time at;
    std::string want;
  };
  // POSIX zone strings count hours west of Greenwich, the opposite of the offset in the output:
  // "<+02>-2" lies two hours east and turns 07:08:09 into 09:08:09+02:00, while "<-0530>+5:30"
  // gives 01:38:09-05:30. The fraction loses its trailing zeros, so 120000000 ns prints as .12,
  // and a zero fraction prints nothing.
  const Case cases[] = {
      {"UTC", kWholeSecond, "2024-05-06T07:08:09Z"},
      {"UTC", walltime::Time::fromCivil(2024, 5, 6, 7, 8, 9, 120000000), "2024-05-06T07:08:09.12Z"},
      {"UTC", walltime::Time::fromCivil(2024, 5, 6, 7, 8, 9, 1), "2024-05-06T07:08:09.000000001Z"},
      {"<+02>-2", kWholeSecond, "2024-05-06T09:08:09+02:00"},
      {"<-0530>+5:30", kWholeSecond, "2024-05-06T01:38:09-05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    TimeZone zone(c.tz);
    Pipe pipe;
    {
      // The scope ends before the pipe is read, so the line has been written by then.
      Output out(pipe.writeEnd());
      Logger logger(out.lines, fixedClock(c.at));
      logger.info("m");
    }
    EXPECT_EQ(pipe.drain(), R"({"time":")" + c.want +
                                R"(","level":"INFO","msg":"m"})"
                                "\n");
  }
}

TEST(LoggerTest, ExactLines) {
  TimeZone zone("UTC");
  const std::string head = R"({"time":"2024-05-06T07:08:09Z",)";
  const errors::Error cause("open /x: no such file or directory");
  struct Case {
    std::string name;
    std::function<void(Logger&)> emit;
    std::string want;  // empty: nothing written
  };
  const std::vector<Case> cases = {
      {"attributes_in_order",
       [](Logger& l) {
         l.info("velmora started",
                {textAttr("address", "127.0.0.1:8080"), textAttr("robot_id", "rover-07"),
                 uintAttr("rosbridge_port", 9090)});
       },
       head + R"("level":"INFO","msg":"velmora started","address":"127.0.0.1:8080",)"
              R"("robot_id":"rover-07","rosbridge_port":9090})"
              "\n"},
      {"error_with_wrapped_cause",
       [&](Logger& l) {
         // The wrapped error must appear as one string, the context first and then the cause,
         // joined by a colon and a blank.
         l.error("failed to load velmora configuration",
                 {errorAttr("error", errors::Error::wrap("read config", cause)),
                  textAttr("path", " /x")});
       },
       head + R"("level":"ERROR","msg":"failed to load velmora configuration",)"
              R"("error":"read config: open /x: no such file or directory","path":" /x"})"
              "\n"},
      {"escaping_everywhere",
       [](Logger& l) {
         l.info("a \"b\"\n<c>", {textAttr("k\"\t", "v\\\u2028\xff"), uintAttr("n", 0)});
       },
       head + R"("level":"INFO","msg":"a \"b\"\n<c>","k\"\t":"v\\\u2028)"
              "\uFFFD"
              R"(","n":0})"
              "\n"},
      {"largest_unsigned", [](Logger& l) { l.info("m", {uintAttr("n", 18446744073709551615u)}); },
       head + R"("level":"INFO","msg":"m","n":18446744073709551615})"
              "\n"},
      {"empty_key_and_value", [](Logger& l) { l.info("", {textAttr("", "")}); },
       head + R"("level":"INFO","msg":"","":""})"
              "\n"},
      {"warn_between_levels", [](Logger& l) { l.log(Level::warn, "w"); },
       head + R"("level":"WARN","msg":"w"})"
              "\n"},
      {"above_error", [](Logger& l) { l.log(static_cast<Level>(10), "e"); },
       head + R"("level":"ERROR+2","msg":"e"})"
              "\n"},
      {"debug_dropped", [](Logger& l) { l.log(Level::debug, "d"); }, ""},
      {"just_below_info_dropped", [](Logger& l) { l.log(static_cast<Level>(-1), "d"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    {
      Output out(pipe.writeEnd());
      Logger logger(out.lines, fixedClock(kWholeSecond));
      c.emit(logger);
    }
    EXPECT_EQ(pipe.drain(), c.want);
  }
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  // Lines longer than the pipe's atomic write size stay whole only because one thread writes
  // them; the buffer holds them all, so none is dropped however fast they come.
  constexpr int kThreads = 4;
  // A line is 10064 bytes with its newline, so all 200 take 2012800 bytes and fit the buffer of 4
  // MiB even if none has been written yet.
  constexpr int kLines = 50;
  TimeZone zone("UTC");
  Pipe pipe;
  std::string got;
  std::thread reader([&] { got = pipe.readAll(); });
  {
    Output out(pipe.writeEnd(), 4 << 20);
    Logger logger(out.lines, fixedClock(kWholeSecond));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        const std::string payload(10000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logger.info("m", {textAttr("p", payload)});
      });
    }
    // The threads use the logger by reference, so they must end before the scope destroys it.
    for (auto& w : writers) w.join();
  }
  // The reader sees the end only when no write end is left open. The writer's duplicate was closed
  // with out; this closes the test's own.
  pipe.closeWrite();
  reader.join();

  std::map<std::string, int> seen;
  std::size_t start = 0;
  while (start < got.size()) {
    const std::size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Lines are counted by content: four payloads make four keys, and a torn or mixed line would
    // add another.
    ++seen[got.substr(start, end - start)];
    start = end + 1;
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string line = R"({"time":"2024-05-06T07:08:09Z","level":"INFO","msg":"m","p":")" +
                             std::string(10000, static_cast<char>('a' + t)) + "\"}";
    // A line that never came is inserted here with a count of 0 and fails the comparison.
    EXPECT_EQ(seen[line], kLines);
  }
}

// A reader that stops reading never holds up logging: lines wait in the buffer, those beyond it
// are dropped, and the next line that gets through says how many, a single one included.
TEST(LoggerTest, StalledReaderDropsAndCountsLines) {
  TimeZone zone("UTC");
  const std::string line = R"({"time":"2024-05-06T07:08:09Z","level":"INFO","msg":"m"})";
  for (int dropped : {1, 7}) {
    SCOPED_TRACE(dropped);
    Pipe pipe;
    // With the pipe full, the first line sticks in its write and still counts against the buffer.
    // The filler is read first later on, so its size is needed for the expected text.
    const std::size_t filler = pipe.fill();
    std::string got;
    std::thread reader;
    {
      // Room for exactly three lines.
      Output out(pipe.writeEnd(), 3 * (line.size() + 1));
      Logger logger(out.lines, fixedClock(kWholeSecond));
      pipe.closeWrite();
      // A line takes 57 bytes with its newline, so three fill the 171 bytes exactly and each
      // further one is dropped.
      for (int i = 0; i < 3 + dropped; ++i) logger.info("m");
      EXPECT_FALSE(
          out.lines.flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
      reader = std::thread([&] { got = pipe.readAll(); });
      // Once the queue is empty, the next two lines, 88 and 57 bytes, fit together. The first
      // carries the count, and queuing it resets the count, so the last line has none.
      EXPECT_TRUE(out.lines.flush(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
      logger.error("after", {textAttr("k", "v")});
      logger.info("m");
    }
    // The reader ends only after the scope has closed the writer's duplicate, the last write end.
    reader.join();
    EXPECT_EQ(got, std::string(filler, '#') + line + "\n" + line + "\n" + line + "\n" +
                       R"({"time":"2024-05-06T07:08:09Z","level":"ERROR","msg":"after","k":"v",)"
                       R"("dropped_lines":)" +
                       std::to_string(dropped) + "}\n" + line + "\n");
  }
}

TEST(LoggerTest, FailedWritesAreIgnored) {
  const int devFull = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devFull, 0);
  // Writing to /dev/full fails for lack of space and writing to -1 fails as a bad descriptor. The
  // test passes if logging neither crashes nor hangs.
  for (int fd : {devFull, -1}) {
    Output out(fd);
    Logger logger(out.lines, fixedClock(kWholeSecond));
    logger.error("lost", {textAttr("k", "v")});
    logger.info("lost too");
  }
  ::close(devFull);
}

}  // namespace
}  // namespace jsonlog
