#include "files/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/temp_dir.hpp"

namespace files {
namespace {

using namespace std::chrono_literals;
using Reader = errors::Result<std::string> (*)(std::string_view);

struct NamedReader {
  const char* name;
  Reader read;
};

using testsupport::TempDir;

// readRegularAnySize is readRegularFile with no size limit worth the name.
errors::Result<std::string> readRegularAnySize(std::string_view path) {
  return readRegularFile(path, SIZE_MAX);
}

const NamedReader kBothReaders[] = {{"readFile", readFile},
                                    {"readRegularFile", readRegularAnySize}};

// readBounded runs read on another thread and gives up after a few seconds, so that a read that
// blocks fails the test rather than hanging it. A read stuck opening a FIFO is released by a writer
// that comes and goes.
errors::Result<std::string> readBounded(Reader read, const std::string& path) {
  auto done = std::make_shared<std::promise<errors::Result<std::string>>>();
  auto result = done->get_future();
  std::thread([done, read, path] { done->set_value(read(path)); }).detach();
  if (result.wait_for(5s) == std::future_status::ready) return result.get();
  ADD_FAILURE() << "the read of " << path << " did not return in time";
  for (int i = 0; i < 100 && result.wait_for(10ms) != std::future_status::ready; ++i) {
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      ::close(fd);
    }
  }
  if (result.wait_for(0s) == std::future_status::ready) return result.get();
  return {{}, errors::Error("still blocked")};
}

TEST(ReadFileTest, Contents) {
  TempDir dir;
  const std::string contents[] = {
      "",
      std::string("a\0b\n", 4),
      std::string(4095, 'a'),
      std::string(4096, 'b'),
      std::string(4097, 'c'),
      std::string(1 << 20, 'd'),
  };
  const std::string path = dir.file("f");
  for (const NamedReader& reader : kBothReaders) {
    for (const std::string& content : contents) {
      SCOPED_TRACE(testing::Message() << reader.name << " " << content.size());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
      errors::Result<std::string> got = reader.read(path);
      ASSERT_TRUE(got.ok()) << got.error->text();
      EXPECT_EQ(got.value, content);
    }
  }
}

TEST(ReadFileTest, SpecialFilesWithoutSize) {
  // A file that reports no size is still read to its end; this one counts as a regular file.
  for (const NamedReader& reader : kBothReaders) {
    SCOPED_TRACE(reader.name);
    errors::Result<std::string> got = reader.read("/proc/self/status");
    ASSERT_TRUE(got.ok()) << got.error->text();
    EXPECT_NE(got.value.find("Name:"), std::string::npos);
    EXPECT_EQ(got.value.back(), '\n');
  }
}

TEST(ReadFileTest, SizeLimit) {
  constexpr std::size_t kLimit = 5000;  // more than the first buffer, so that it grows
  TempDir dir;
  const std::string path = dir.file("f");
  const std::string tooLarge = "read " + path + ": file larger than 5000 bytes";
  struct Case {
    const char* name;
    std::string path;
    std::size_t size;  // written to path first unless 0
    std::size_t limit;
    std::string wantError;  // empty: read whole
  };
  const Case cases[] = {
      {"below the limit", path, kLimit - 1, kLimit, ""},
      {"at the limit", path, kLimit, kLimit, ""},
      {"one byte over", path, kLimit + 1, kLimit, tooLarge},
      {"far over", path, 3 * kLimit, kLimit, tooLarge},
      {"empty file, limit 0", path, 0, 0, ""},
      // Files of /proc report a size of 0: only the read itself finds them too large.
      {"no size reported, over", "/proc/self/maps", 0, 16,
       "read /proc/self/maps: file larger than 16 bytes"},
      {"no size reported, within", "/proc/self/stat", 0, kLimit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == path)
      std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
    const errors::Result<std::string> got = readRegularFile(c.path, c.limit);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error->text();
      if (c.path == path) {
        EXPECT_EQ(got.value, std::string(c.size, 'x'));
      }
      EXPECT_LE(got.value.capacity(), std::max<std::size_t>(c.limit, 15));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error->text(), c.wantError);
      EXPECT_EQ(got.value, "");
    }
  }
}

TEST(ReadFileTest, Errors) {
  TempDir dir;
  const std::string file = dir.file("f");
  std::ofstream(file) << "x";
  const std::string missing = dir.file("missing");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  const std::string nul("/tmp/a\0b", 8);

  struct Case {
    const char* name;
    bool regularOnly;  // only readRegularFile; readFile would wait for a writer or read forever
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"missing", false, missing, "open " + missing + ": no such file or directory"},
      {"directory", false, dir.path(), "read " + dir.path() + ": is a directory"},
      {"below a file", false, file + "/x", "open " + file + "/x: not a directory"},
      {"zero byte in the path", false, nul, "open " + nul + ": invalid argument"},
      {"FIFO without a writer", true, fifo, "read " + fifo + ": not a regular file"},
      {"link to a FIFO", true, link, "read " + link + ": not a regular file"},
      {"character device", true, "/dev/null", "read /dev/null: not a regular file"},
  };
  for (const Case& c : cases) {
    for (const NamedReader& reader : kBothReaders) {
      if (c.regularOnly && reader.read != readRegularAnySize) continue;
      SCOPED_TRACE(testing::Message() << reader.name << ": " << c.name);
      const errors::Result<std::string> got = readBounded(reader.read, c.path);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error->text(), c.want);
      EXPECT_EQ(got.error->cause(), nullptr);
      EXPECT_EQ(got.value, "");
    }
  }
}

}  // namespace
}  // namespace files
