#include "entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "agent.hpp"
#include "config/config.hpp"
#include "flags/flag_set.hpp"
#include "jsonlog/logger.hpp"
#include "linewriter/line_writer.hpp"
#include "worker/worker.hpp"

namespace velmora {
namespace {

constexpr char kDefaultConfigPath[] = "/etc/quorvane/velmora.json";

// writeStderr hands text to standard error unbuffered; a failure there has nowhere to be reported.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int entry(int argc, char** argv) {
  flags::FlagSet options(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  options.addString("config", kDefaultConfigPath, "path to the velmora JSON configuration");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const flags::Outcome outcome = options.parse(args);
  switch (outcome.kind) {
    case flags::Outcome::Kind::help:
      writeStderr(options.usage());
      return 0;
    case flags::Outcome::Kind::error:
      writeStderr(outcome.message + "\n" + options.usage());
      return 2;
    case flags::Outcome::Kind::parsed:
      break;
  }

  // One thread, started only when a line is waiting, writes both outputs: a reader that stalls
  // either of them can hold it, and nothing that serving waits for runs there.
  worker::Worker outputThread;
  linewriter::LineWriter stdoutLines(outputThread, STDOUT_FILENO);
  linewriter::LineWriter stderrLines(outputThread, STDERR_FILENO);
  jsonlog::Logger logger(stdoutLines);

  const std::string& path = options.value("config");
  errors::Result<config::Config> loaded = config::Load(path);
  if (!loaded.ok()) {
    logger.error("failed to load velmora configuration",
                 {jsonlog::errorAttr("error", *loaded.error), jsonlog::textAttr("path", path)});
    return 2;
  }
  runAgent(logger, {stdoutLines, stderrLines}, loaded.value);
}

}  // namespace velmora
