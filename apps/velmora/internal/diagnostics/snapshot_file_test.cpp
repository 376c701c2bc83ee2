#include "diagnostics/snapshot_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "health/snapshot.hpp"
#include "testsupport/temp_dir.hpp"

namespace velmora::diagnostics {
namespace {

// The agent's own reader takes what the writer writes, whatever the names hold.
TEST(SnapshotFileTest, AgentReadsWhatIsWritten) {
  const std::map<std::string, std::string> states = {
      {"controller", "ready"},
      {"a\"b\\c\n\x01<&>", "offline"},
      {"\xE2\x80\xA8 line separator", "unknown"},
      {"", "ready"},
  };
  const walltime::Time at = walltime::Time::fromUnix(1798764289, 538814067);
  const std::string content = encodeSnapshot(states, at);
  EXPECT_EQ(content.back(), '\n');
  auto read = health::decodeSnapshot(content);
  ASSERT_TRUE(read.ok()) << read.error->text();
  EXPECT_EQ(read.value.SchemaVersion, 1);
  EXPECT_EQ(read.value.Components, states);
  EXPECT_EQ(read.value.ObservedAt, at);
  EXPECT_EQ(encodeSnapshot({}, at),
            R"({"schemaVersion":1,"components":{},"observedAt":"2027-01-01T00:44:49.538814067Z"})"
            "\n");
}

TEST(SnapshotFileTest, ReplacesTheFileWhole) {
  testsupport::TempDir dir;
  const std::string path = dir.file("health.json");
  ASSERT_FALSE(replaceFile(path, "first\n"));
  ASSERT_FALSE(replaceFile(path, "second\n"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), 7u);
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "health.json");
  }
  EXPECT_EQ(entries, 1u);
}

TEST(SnapshotFileTest, Failures) {
  testsupport::TempDir dir;
  const std::string missing = dir.file("none") + "/health.json";
  auto err = replaceFile(missing, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("create " + dir.file("none") + "/.health.json.", 0), 0u)
      << err->text();
  EXPECT_NE(err->text().find(": no such file or directory"), std::string::npos);
  // A folder in the way of the rename: the new file is removed again.
  std::filesystem::create_directory(dir.file("taken"));
  std::filesystem::create_directory(dir.file("taken") + "/x");
  err = replaceFile(dir.file("taken") + "/x", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "rename " + dir.file("taken") + "/x: is a directory");
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("taken"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Only the new files that replaceFile makes for this path are leftovers; everything else stays.
TEST(SnapshotFileTest, RemovesOnlyItsOwnLeftovers) {
  testsupport::TempDir dir;
  const std::string path = dir.file("health.json");
  const std::vector<std::string> leftovers = {".health.json.a1B2c3", ".health.json.XXXXXX",
                                              ".health.json.000000"};
  const std::vector<std::string> kept = {
      "health.json",        ".health.json.a1b2c", ".health.json.a1b2c3d", ".health.json.a1b2c-",
      "health.json.a1b2c3", ".other.json.a1b2c3", ".health.json",         ".health.jsonXa1b2c3",
  };
  for (const auto& names : {leftovers, kept}) {
    for (const std::string& name : names) dir.write(name, "x");
  }
  EXPECT_EQ(removeLeftovers(path), leftovers.size());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(removeLeftovers(dir.file("none") + "/health.json"), 0u);
}

std::string readWhole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A reader that reads the file again and again while it is rewritten hundreds of times only ever
// sees one of the whole files written, never a part of one or none at all.
TEST(SnapshotFileTest, ReaderOnlySeesWholeFiles) {
  testsupport::TempDir dir;
  const std::string path = dir.file("health.json");
  // Large enough that a write takes a while; each ends with a line feed, and differs in size.
  auto content = [](int i) {
    return std::string(256 * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)) +
           "\n";
  };
  ASSERT_FALSE(replaceFile(path, content(0)));
  // Both sides go on until each has done its share: a fast writer waits for the reader.
  constexpr int kRounds = 400;
  std::atomic<bool> done = false;
  std::atomic<std::size_t> reads = 0;
  std::thread writer([&] {
    for (int i = 1; i <= kRounds || (reads < kRounds && i <= 50 * kRounds); ++i) {
      if (auto err = replaceFile(path, content(i % 1000))) ADD_FAILURE() << err->text();
    }
    done = true;
  });
  std::size_t broken = 0;
  while (!done || reads == 0) {
    const std::string got = readWhole(path);
    ++reads;
    const std::size_t size = got.size();
    const bool whole =
        size >= 256 * 1024 + 1 && got == content(static_cast<int>(size - 256 * 1024 - 1));
    if (!whole) ++broken;
  }
  writer.join();
  EXPECT_EQ(broken, 0u) << "of " << reads << " reads";
}

}  // namespace
}  // namespace velmora::diagnostics
