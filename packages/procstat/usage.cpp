#include "procstat/usage.hpp"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "files/read_file.hpp"

namespace procstat {
namespace {

// The files of /proc are a few hundred bytes; the limit only guards against surprises.
constexpr std::size_t kMaxProcFileBytes = 64 << 10;

std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

}  // namespace

std::optional<long> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the folder's own descriptor, open only while it is read
}

errors::Result<Stat> parseStat(std::string_view text) {
  // The command name sits in parentheses and may contain ") ", so the fields start after the
  // last closing parenthesis; they are counted from field 3 (state) on.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return {{}, errors::Error("stat: no command name")};
  const std::vector<std::string_view> f = fields(text.substr(close + 1));
  // utime, stime, starttime, vsize and rss are fields 14, 15, 22, 23 and 24.
  if (f.size() < 22) return {{}, errors::Error("stat: too few fields")};
  const auto utime = parseUint(f[11]), stime = parseUint(f[12]), start = parseUint(f[19]),
             vsize = parseUint(f[20]), rss = parseUint(f[21]);
  if (!utime || !stime || !start || !vsize || !rss) {
    return {{}, errors::Error("stat: field is not a number")};
  }
  return {Stat{*utime, *stime, *start, *vsize, *rss}, std::nullopt};
}

errors::Result<std::optional<std::uint64_t>> parseMaxOpenFiles(std::string_view text) {
  constexpr std::string_view kLabel = "Max open files";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kLabel)) continue;
    const std::vector<std::string_view> f = fields(line.substr(kLabel.size()));
    if (f.empty()) break;
    if (f[0] == "unlimited") return {std::nullopt, std::nullopt};
    if (const auto v = parseUint(f[0])) return {v, std::nullopt};
    break;
  }
  return {{}, errors::Error("limits: no number for max open files")};
}

Usage readSelf() {
  Usage u;
  if (const auto text = files::readRegularFile("/proc/self/stat", kMaxProcFileBytes); text.ok()) {
    if (const auto stat = parseStat(text.value); stat.ok()) {
      const Stat& s = stat.value;
      const long ticks = ::sysconf(_SC_CLK_TCK);
      const long page = ::sysconf(_SC_PAGESIZE);
      timespec wall{}, boot{};
      if (ticks > 0) {
        u.cpuSeconds = static_cast<double>(s.userTicks + s.systemTicks) / ticks;
        // /proc/stat, which holds the boot time, is hidden in the sandbox: the wall clock minus
        // the time since boot gives it.
        if (::clock_gettime(CLOCK_REALTIME, &wall) == 0 &&
            ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
          u.startTimeSeconds =
              seconds(wall) - seconds(boot) + static_cast<double>(s.startTicks) / ticks;
        }
      }
      if (page > 0) u.residentBytes = static_cast<double>(s.residentPages) * page;
      u.virtualBytes = static_cast<double>(s.virtualBytes);
    }
  }
  if (const auto text = files::readRegularFile("/proc/self/limits", kMaxProcFileBytes); text.ok()) {
    if (const auto max = parseMaxOpenFiles(text.value); max.ok() && max.value) {
      u.maxFds = static_cast<double>(*max.value);
    }
  }
  if (const auto open = openDescriptors()) u.openFds = static_cast<double>(*open);
  return u;
}

}  // namespace procstat
