#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// TempDir is a fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  // file is the path of name inside the directory; nothing is created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // write replaces the file name in the directory with content and returns its path. The file is
  // written beside and renamed, so that a concurrent reader never sees half of it.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// writeFile replaces the content of the file at path in place, creating it if needed.
void writeFile(const std::string& path, const std::string& content);

}  // namespace testsupport
