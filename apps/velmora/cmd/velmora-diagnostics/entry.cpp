#include "entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "contract/whitespace.hpp"
#include "diagnostics/link.hpp"
#include "diagnostics/settings.hpp"
#include "files/read_file.hpp"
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

// writeTo hands text to a descriptor unbuffered; a failure there has nowhere to be reported.
void writeTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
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

void writeStderr(std::string_view text) { writeTo(STDERR_FILENO, text); }

// warnIgnoredKeys logs the top-level keys of the file that the agent will ignore: a typo of one
// that it needs often explains the error that follows.
void warnIgnoredKeys(jsonlog::Logger& logger, const std::string& path) {
  errors::Result<std::string> data = files::readFile(path);
  if (!data.ok()) return;
  for (const KeyProblem& key : unknownKeys(data.value)) {
    if (key.error) continue;
    if (key.nearest) {
      logger.log(
          jsonlog::Level::warn, "configuration key ignored by the agent",
          {jsonlog::textAttr("key", key.key), jsonlog::textAttr("did_you_mean", *key.nearest)});
    } else {
      logger.log(jsonlog::Level::warn, "configuration key ignored by the agent",
                 {jsonlog::textAttr("key", key.key)});
    }
  }
}

// check validates the whole configuration file as both programs read it, prints each problem on
// one line of standard output ("error: ..." or "warning: ...", then "ok" when there is no error)
// and returns the exit status: 2 when there is an error, else 0.
int check(const std::string& path) {
  std::vector<Finding> findings;
  // The agent's own loader and rules first, as at every start.
  if (errors::Result<config::Config> loaded = config::Load(path); !loaded.ok()) {
    findings.push_back({true, loaded.error->text()});
  }
  if (errors::Result<std::string> data = files::readFile(path); data.ok()) {
    for (Finding& finding : checkSettings(data.value)) {
      // A document that is not JSON fails both loaders alike.
      if (std::find(findings.begin(), findings.end(), finding) == findings.end()) {
        findings.push_back(std::move(finding));
      }
    }
  }
  std::string out;
  bool failed = false;
  for (const Finding& finding : findings) {
    failed = failed || finding.error;
    // One line each, whatever the texts hold.
    std::string text = finding.text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    out += (finding.error ? "error: " : "warning: ") + text + "\n";
  }
  if (!failed) out += "ok\n";
  writeTo(STDOUT_FILENO, out);
  return failed ? 2 : 0;
}

}  // namespace

int entry(int argc, char** argv) {
  flags::FlagSet options(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  options.addString("config", kDefaultConfigPath, "path to the velmora JSON configuration");
  options.addBool("once", "print the snapshot made from the first message received, then exit");
  options.addString("timeout", "10", "with -once, the seconds to wait for the first message");
  options.addBool("check", "check the configuration, print each problem on one line, then exit");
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
  if (options.isSet("check")) return check(options.value("config"));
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
  if (!contract::isBlank(path)) warnIgnoredKeys(logger, path);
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
