#include "diagnostics/snapshot_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "health/snapshot.hpp"
#include "json/writer.hpp"

namespace velmora::diagnostics {
namespace {

std::string reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

errors::Error failed(std::string_view step, const std::string& path, int error) {
  return errors::Error(std::string(step) + " " + path + ": " + reason(error));
}

// Descriptor closes its file unless the file was closed on purpose.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // close reports the error of the close, which may be the first sign of a failed write.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// kTempSuffix is what mkostemp fills: six letters or digits.
constexpr std::string_view kTempSuffix = ".XXXXXX";

// splitPath gives the folder (with its slash, or empty) and the file name of path.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// isLeftover tells whether name is one that replaceFile makes for base.
bool isLeftover(std::string_view name, std::string_view base) {
  const std::size_t start = base.size() + 1;
  if (name.size() != start + kTempSuffix.size() || name[0] != '.' ||
      name.substr(1, base.size()) != base || name[start] != '.') {
    return false;
  }
  for (const char c : name.substr(start + 1)) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

}  // namespace

std::size_t removeLeftovers(const std::string& path) {
  const auto [folder, base] = splitPath(path);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return 0;  // the first write reports a folder that cannot be used
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (isLeftover(entry->d_name, base)) found.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : found) {
    if (::unlink((folder + name).c_str()) == 0) ++removed;
  }
  return removed;
}

std::string encodeSnapshot(const std::map<std::string, std::string>& components,
                           walltime::Time now) {
  health::HealthSnapshot snapshot;
  snapshot.SchemaVersion = 1;
  snapshot.Components = components;
  snapshot.ObservedAt = now;
  std::string out;
  // Only a year outside 0000..9999 fails to encode, which no clock of a running robot shows.
  (void)json::encode(out, snapshot);
  out.push_back('\n');
  return out;
}

errors::MaybeError replaceFile(const std::string& path, const std::string& content) {
  const auto [folder, base] = splitPath(path);
  // A hidden name in the same folder: the rename then stays inside one file system.
  std::string temp = folder + "." + base + std::string(kTempSuffix);
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  temp.assign(name.data());
  if (fd.get() < 0) return failed("create", temp, errno);
  auto discard = [&](std::string_view step, int error) {
    ::unlink(temp.c_str());
    return failed(step, step == "rename" ? path : temp, error);
  };
  if (::fchmod(fd.get(), 0644) != 0) return discard("chmod", errno);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard("write", errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (const int error = fd.close(); error != 0) return discard("write", error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard("rename", errno);
  return std::nullopt;
}

}  // namespace velmora::diagnostics
