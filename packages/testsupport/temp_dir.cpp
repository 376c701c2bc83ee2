#include "temp_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace velmora::e2e {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmora-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const fs::path p = path_ / name;
  // Written beside and renamed, so that a reader never sees half a file.
  const fs::path next = path_ / (name + ".next");
  std::ofstream(next, std::ios::binary) << content;
  std::error_code ec;
  fs::rename(next, p, ec);
  return p.string();
}

}  // namespace velmora::e2e
