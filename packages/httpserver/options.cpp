#include "httpserver/options.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "linewriter/line_writer.hpp"

namespace httpserver {
namespace {

std::mutex stderrMu;
// Made at the first diagnostic and kept to the end of the process, never destroyed: a line may
// still be in its write when the process exits.
linewriter::LineWriter* stderrWriter = nullptr;

}  // namespace

void writeStderrDiagnostic(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  linewriter::LineWriter* writer;
  {
    std::lock_guard<std::mutex> lock(stderrMu);
    if (stderrWriter == nullptr) stderrWriter = new linewriter::LineWriter(STDERR_FILENO);
    writer = stderrWriter;
  }
  // The serving thread must not wait for a reader of standard error that has stalled, so the
  // line is queued for the writer's own thread; one line per write, never interleaved.
  writer->push([&](std::uint64_t dropped) {
    std::string line;
    line.reserve(n + text.size() + 40);
    line.append(stamp, n).append(text);
    if (dropped > 0) line.append(" (").append(std::to_string(dropped)).append(" lines dropped)");
    line.push_back('\n');
    return line;
  });
}

bool flushStderrDiagnostics(std::chrono::steady_clock::time_point deadline) {
  linewriter::LineWriter* writer;
  {
    std::lock_guard<std::mutex> lock(stderrMu);
    writer = stderrWriter;
  }
  return writer == nullptr || writer->flush(deadline);
}

}  // namespace httpserver
