#include "files/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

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

// refuseIrregular is the error for a file that readRegularFile must not read, if st is one.
errors::MaybeError refuseIrregular(std::string_view path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  // A directory keeps the reason that reading it would give.
  if (S_ISDIR(st.st_mode)) return fileError("read", path, EISDIR);
  std::string text;
  text.append("read ").append(path).append(": not a regular file");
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

errors::Error tooLarge(std::string_view path, std::size_t maxBytes) {
  std::string text;
  text.append("read ").append(path).append(": file larger than ");
  text.append(std::to_string(maxBytes)).append(" bytes");
  return errors::Error(std::move(text));
}

// grow makes room for size bytes in data, keeping its first used bytes. A fresh string is reserved
// exactly, where resizing in place may take up to twice the size asked.
void grow(std::string& data, std::size_t used, std::size_t size) {
  std::string bigger;
  bigger.reserve(size);
  bigger.append(data, 0, used);
  bigger.resize(size);
  data.swap(bigger);
}

// readWhole reads the file at path to its end, refusing one of more than maxBytes bytes; with
// regularOnly it opens without blocking and refuses anything but a regular file.
errors::Result<std::string> readWhole(std::string_view path, bool regularOnly,
                                      std::size_t maxBytes) {
  const std::string cpath(path);
  // A path with a zero byte in it cannot name any file.
  if (cpath.find('\0') != std::string::npos) return {{}, fileError("open", path, EINVAL)};
  if (regularOnly) {
    // Opening a device can act on it (rewind a tape, arm a watchdog), so a path already known to
    // name one is refused unopened. When stat fails, open reports the reason; a directory is
    // opened as readFile would, so that its errors stay the same.
    struct stat st {};
    if (::stat(cpath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (auto err = refuseIrregular(path, st)) return {{}, err};
    }
  }
  int flags = O_RDONLY | O_CLOEXEC;
  // Without O_NONBLOCK, opening a FIFO waits for a writer, and a terminal could become ours to
  // control without O_NOCTTY; reading a regular file ignores both flags.
  if (regularOnly) flags |= O_NONBLOCK | O_NOCTTY;
  int raw;
  do {
    raw = ::open(cpath.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {{}, fileError("open", path, errno)};
  const Fd fd(raw);

  struct stat st {};
  const bool statted = ::fstat(fd.get(), &st) == 0;
  if (regularOnly) {
    // The path may have been replaced since it was checked; what counts is what was opened.
    if (!statted) return {{}, fileError("read", path, errno)};
    if (auto err = refuseIrregular(path, st)) return {{}, err};
  }

  // The size is only a hint: the file may grow, and special files report none.
  std::size_t hint = 0;
  if (statted && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
  if (hint > maxBytes) return {{}, tooLarge(path, maxBytes)};

  std::string data;
  std::size_t used = 0;
  try {
    data.resize(std::min(std::max<std::size_t>(hint + 1, 4096), maxBytes));
    for (;;) {
      if (used == data.size()) {
        if (used == maxBytes) {
          // Full to the limit: one more byte, read aside, tells whether the file goes on.
          char extra;
          ssize_t n;
          while ((n = ::read(fd.get(), &extra, 1)) < 0 && errno == EINTR) {
          }
          if (n < 0) return {{}, fileError("read", path, errno)};
          if (n > 0) return {{}, tooLarge(path, maxBytes)};
          break;
        }
        grow(data, used, data.size() > maxBytes / 2 ? maxBytes : data.size() * 2);
      }
      const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return {{}, fileError("read", path, errno)};
      }
      used += static_cast<std::size_t>(n);
      // A regular file that filled less than asked, and at least the size it reported, has ended:
      // this spares the read that would only return 0.
      if (hint > 0 && used >= hint && used < data.size()) break;
    }
  } catch (const std::bad_alloc&) {
    return {{}, fileError("read", path, ENOMEM)};
  } catch (const std::length_error&) {
    return {{}, fileError("read", path, EFBIG)};
  }
  data.resize(used);
  return {std::move(data), std::nullopt};
}

}  // namespace

errors::Result<std::string> readFile(std::string_view path) {
  return readWhole(path, false, SIZE_MAX);
}

errors::Result<std::string> readRegularFile(std::string_view path, std::size_t maxBytes) {
  return readWhole(path, true, maxBytes);
}

bool isTooLarge(const errors::Error& err, std::string_view path, std::size_t maxBytes) {
  return err.cause() == nullptr && err.text() == tooLarge(path, maxBytes).text();
}

}  // namespace files
