#include "entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "diagnostics/link.hpp"
#include "diagnostics/settings.hpp"
#include "flags/flag_set.hpp"
#include "jsonlog/logger.hpp"
#include "linewriter/line_writer.hpp"
#include "worker/worker.hpp"
#include "writer.hpp"

namespace velmora::diagnostics {
namespace {

constexpr char kDefaultConfigPath[] = "/etc/quorvane/velmora.json";
// The printed snapshot of -once is one line, which may hold thousands of components.
constexpr std::size_t kSnapshotLineRoom = 8 << 20;
constexpr auto kFlushLimit = std::chrono::seconds(1);

// writeStderr hands text to standard error unbuffered; a failure there has nowhere to be reported.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// kMaxOnceTimeout bounds -timeout at a day: a check that waits longer is a mistake.
constexpr std::chrono::seconds kMaxOnceTimeout{86400};

std::optional<std::chrono::seconds> onceTimeout(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxOnceTimeout.count()) return std::nullopt;
  return std::chrono::seconds(n);
}

}  // namespace

int entry(int argc, char** argv) {
  flags::FlagSet options(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  options.addString("config", kDefaultConfigPath, "path to the velmora JSON configuration");
  options.addBool("once", "print the snapshot made from the first message received, then exit");
  options.addString("timeout", "10", "with -once, the seconds to wait for the first message");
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
  const bool once = options.isSet("once");
  const std::optional<std::chrono::seconds> timeout = onceTimeout(options.value("timeout"));
  if (!timeout) {
    writeStderr("invalid value \"" + options.value("timeout") +
                "\" for -timeout: " + "whole seconds from 1 to " +
                std::to_string(kMaxOnceTimeout.count()) + "\n" + options.usage());
    return 2;
  }

  // One thread, started only when a line is waiting, writes both outputs. With -once standard
  // output holds the snapshot alone, so the log lines go to standard error.
  worker::Worker outputThread;
  linewriter::LineWriter stdoutLines(
      outputThread, STDOUT_FILENO,
      once ? kSnapshotLineRoom : linewriter::LineWriter::kDefaultCapacity);
  linewriter::LineWriter stderrLines(outputThread, STDERR_FILENO);
  jsonlog::Logger logger(once ? stderrLines : stdoutLines);

  const std::string& path = options.value("config");
  // The agent's own loader and rules first, so that both programs accept the same files.
  errors::Result<config::Config> loaded = config::Load(path);
  errors::Result<Settings> settings;
  if (loaded.ok()) settings = LoadSettings(path);
  errors::Result<std::shared_ptr<boost::asio::ssl::context>> tls;
  if (loaded.ok() && settings.ok() && settings.value.tls) tls = tlsContext(settings.value.caFile);
  const errors::MaybeError& failure = !loaded.ok()     ? loaded.error
                                      : !settings.ok() ? settings.error
                                                       : tls.error;
  if (failure) {
    logger.error("failed to load velmora configuration",
                 {jsonlog::errorAttr("error", *failure), jsonlog::textAttr("path", path)});
    const auto deadline = std::chrono::steady_clock::now() + kFlushLimit;
    stdoutLines.flush(deadline);
    stderrLines.flush(deadline);
    return 2;
  }
  const int status =
      runWriter(logger, WriterSetup{loaded.value, settings.value, path, once,
                                    once ? &stdoutLines : nullptr, *timeout, tls.value});
  const auto deadline = std::chrono::steady_clock::now() + kFlushLimit;
  stdoutLines.flush(deadline);
  stderrLines.flush(deadline);
  return status;
}

}  // namespace velmora::diagnostics
