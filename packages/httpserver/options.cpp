#include "httpserver/options.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace httpserver {

void writeStderrDiagnostic(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text).push_back('\n');
  // One write per line, so lines from different sources never interleave; a failed write to
  // standard error has nowhere to be reported and is dropped.
  const char* p = line.data();
  std::size_t left = line.size();
  for (int attempt = 0; left > 0 && attempt < 16; ++attempt) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace httpserver
