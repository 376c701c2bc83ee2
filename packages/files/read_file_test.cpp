#include "files/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace files {
namespace {

TEST(ReadFileTest, Contents) {
  std::string dir = (std::filesystem::temp_directory_path() / "velmora-read-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string contents[] = {
      "",
      std::string("a\0b\n", 4),
      std::string(4095, 'a'),
      std::string(4096, 'b'),
      std::string(4097, 'c'),
      std::string(1 << 20, 'd'),
  };
  for (const std::string& content : contents) {
    const std::string path = dir + "/f";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    errors::Result<std::string> got = readFile(path);
    ASSERT_TRUE(got.ok()) << got.error->text();
    EXPECT_EQ(got.value, content) << content.size();
  }
  std::filesystem::remove_all(dir);
}

TEST(ReadFileTest, SpecialFilesWithoutSize) {
  // A file that reports no size is still read to its end.
  errors::Result<std::string> got = readFile("/proc/self/status");
  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_NE(got.value.find("Name:"), std::string::npos);
  EXPECT_EQ(got.value.back(), '\n');
}

}  // namespace
}  // namespace files
