#include "files/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace files {
namespace {

errors::Error fileError(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  std::string reason = ::strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return errors::Error(std::move(text));
}

// Fd closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

errors::Result<std::string> readFile(std::string_view path) {
  const std::string cpath(path);
  // A path with a zero byte in it cannot name any file.
  if (cpath.find('\0') != std::string::npos) return {{}, fileError("open", path, EINVAL)};
  int raw;
  do {
    raw = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {{}, fileError("open", path, errno)};
  const Fd fd(raw);

  // The size is only a hint: the file may grow, and special files report none.
  std::size_t hint = 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);

  std::string data;
  std::size_t used = 0;
  try {
    data.resize(std::max<std::size_t>(hint + 1, 4096));
    for (;;) {
      if (used == data.size()) data.resize(data.size() * 2);
      const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return {{}, fileError("read", path, errno)};
      }
      used += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return {{}, fileError("read", path, ENOMEM)};
  } catch (const std::length_error&) {
    return {{}, fileError("read", path, EFBIG)};
  }
  data.resize(used);
  return {std::move(data), std::nullopt};
}

}  // namespace files
