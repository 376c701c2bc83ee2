#include "testsupport/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "testsupport-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Every test that asks for a directory writes into it; none of them can go on.
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away to provoke a failure.
  fs::permissions(path_, fs::perms::owner_all, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const fs::path p = path_ / name;
  const fs::path next = path_ / (name + ".next");
  std::ofstream(next, std::ios::binary) << content;
  std::error_code ec;
  fs::rename(next, p, ec);
  return p.string();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace testsupport
