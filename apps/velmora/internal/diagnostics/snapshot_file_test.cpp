#include "diagnostics/snapshot_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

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

}  // namespace
}  // namespace velmora::diagnostics
