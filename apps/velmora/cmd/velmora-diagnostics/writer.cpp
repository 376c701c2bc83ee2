#include "writer.hpp"

#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/board.hpp"
#include "diagnostics/link.hpp"
#include "diagnostics/message.hpp"
#include "diagnostics/snapshot_file.hpp"
#include "diagnostics/tally.hpp"
#include "sdnotify/notifier.hpp"
#include "walltime/time.hpp"
#include "worker/run_on.hpp"
#include "worker/worker.hpp"

namespace velmora::diagnostics {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr char kSilenceCauses[] =
    "a wrong or conflicting type, a topic that the server's settings refuse, no publisher, or a "
    "ROS 2 server up to release 1.1.1, which cannot deliver diagnostics";

std::string topicList(const Settings& settings) {
  std::string out;
  for (const std::string& topic : settings.topics) out += (out.empty() ? "" : ", ") + topic;
  return out;
}

LinkOptions linkOptions(const std::string& address, const WriterSetup& s) {
  LinkOptions options;
  options.address = address;
  options.topics = s.settings.topics;
  options.type = s.settings.type;
  options.path = s.settings.path;
  options.tls = s.tls;
  if (s.tls) {
    options.serverName = !s.settings.serverName.empty() ? s.settings.serverName
                         : !s.cfg.RosbridgeHost.empty() ? s.cfg.RosbridgeHost
                                                        : "127.0.0.1";
  }
  return options;
}

// Writer is what the tasks of the process share; it lives until runWriter returns.
struct Writer {
  Writer(asio::io_context& io, jsonlog::Logger& log, const WriterSetup& s, LinkEvents events)
      : logger(log),
        setup(s),
        address(rosbridgeAddress(s.cfg.RosbridgeHost, s.cfg.RosbridgePort)),
        board(s.settings),
        link(io.get_executor(), linkOptions(address, s), std::move(events)),
        silences(s.settings.topics.size()),
        tick(io),
        watch(io),
        signals(io),
        serviceManager(io.get_executor(), sdnotify::fromEnvironment()) {}

  jsonlog::Logger& logger;
  const WriterSetup& setup;
  const std::string address;
  Board board;
  Tally unusable;
  Tally leftOut;  // statuses the board had no room for
  Tally writeFailures;
  Link link;
  std::vector<Silence> silences;  // one a topic, in the order of the settings
  bool otherTopicTold = false;
  std::optional<std::string> lastFailure;  // -once: what the link last said, for its timeout
  bool everConnected = false;
  asio::steady_timer tick;
  asio::steady_timer watch;
  asio::signal_set signals;
  // Ready once the first file is written; the watchdog is fed from the I/O thread, so a stuck
  // loop stops the pings.
  sdnotify::Notifier serviceManager;
  // Writes go to this thread: a stalled file system must not hold up the link.
  worker::Worker fileThread;
  LinkLog linkLog;
  std::map<std::string, State, std::less<>> told;  // the states that change lines last gave
  bool stopping = false;
  bool printed = false;  // -once: the snapshot is out

  void stop() {
    if (stopping) return;
    stopping = true;
    serviceManager.stopping("closing the rosbridge link");
    tick.cancel();
    watch.cancel();
    signals.cancel();
    link.stop();
  }

  void logLink(const std::optional<LinkLog::Line>& line) {
    if (!line) return;
    switch (line->kind) {
      case LinkLog::Kind::connected:
        logger.info("rosbridge connected", {jsonlog::textAttr("address", address)});
        break;
      case LinkLog::Kind::failed:
        logger.error("rosbridge connection failed", {jsonlog::textAttr("error", line->error),
                                                     jsonlog::textAttr("address", address)});
        break;
      case LinkLog::Kind::lost:
        if (line->reconnects == 0) {
          logger.error("rosbridge connection lost", {jsonlog::textAttr("error", line->error),
                                                     jsonlog::textAttr("address", address)});
        } else {
          logger.error(
              "rosbridge connection lost",
              {jsonlog::textAttr("error", line->error), jsonlog::textAttr("address", address),
               jsonlog::uintAttr("reconnects", line->reconnects)});
        }
        break;
    }
  }

  void logDue(Clock::time_point now) {
    logLink(linkLog.due(now));
    if (auto line = unusable.due(now)) {
      logger.error(
          "dropped unusable rosbridge messages",
          {jsonlog::uintAttr("dropped", line->count), jsonlog::textAttr("reason", line->reason)});
    }
    if (auto line = leftOut.due(now)) {
      logger.log(
          jsonlog::Level::warn, "diagnostics statuses left out",
          {jsonlog::uintAttr("statuses", line->count), jsonlog::textAttr("reason", line->reason)});
    }
    if (auto line = writeFailures.due(now)) {
      logger.error(
          "cannot write health snapshot",
          {jsonlog::uintAttr("failures", line->count), jsonlog::textAttr("error", line->reason),
           jsonlog::textAttr("path", setup.cfg.HealthSnapshotPath)});
    }
  }

  void connected() {
    everConnected = true;
    const Clock::time_point now = Clock::now();
    for (Silence& s : silences) s.subscribed(now);
    logLink(linkLog.connected());
  }

  void ended() {
    for (Silence& s : silences) s.unsubscribed();
  }

  // checkSilences tells each topic that has just fallen silent.
  void checkSilences(Clock::time_point now) {
    for (std::size_t i = 0; i < silences.size(); ++i) {
      if (silences[i].check(now) != Silence::Change::silent) continue;
      logger.log(jsonlog::Level::warn, "no messages on the rosbridge topic",
                 {jsonlog::textAttr("topic", setup.settings.topics[i]),
                  jsonlog::textAttr("type", setup.settings.type),
                  jsonlog::uintAttr(
                      "silent_seconds",
                      std::chrono::duration_cast<std::chrono::seconds>(Silence::kAfter).count()),
                  jsonlog::textAttr("likely_causes", kSilenceCauses)});
    }
  }

  // tellChanges writes the change lines owed for these verdicts, once a write.
  void tellChanges(const std::map<std::string, Verdict>& verdicts) {
    for (const ChangeLine& line :
         stateChanges(told, verdicts, setup.settings.staleAfter, kMaxChangeLines)) {
      logger.info("component state changed", {jsonlog::textAttr("component", line.component),
                                              jsonlog::textAttr("from", stateName(line.from)),
                                              jsonlog::textAttr("to", stateName(line.to)),
                                              jsonlog::textAttr("status", line.status),
                                              jsonlog::textAttr("message", line.message)});
      told.insert_or_assign(line.component, line.to);
    }
  }

  void received(std::string_view text) {
    const Clock::time_point now = Clock::now();
    Message message = readMessage(text, setup.settings.topics, setup.settings.warn);
    if (message.otherTopic) {
      // A server may publish what others subscribed on the same link; once is enough to say.
      if (!otherTopicTold) {
        otherTopicTold = true;
        logger.log(jsonlog::Level::warn, "ignoring publishes on a topic not subscribed",
                   {jsonlog::textAttr("topic", *message.otherTopic)});
      }
      message.problem.reset();
    }
    if (message.publish && silences[message.topic].heard(now) == Silence::Change::speaking) {
      logger.info("messages on the rosbridge topic again",
                  {jsonlog::textAttr("topic", setup.settings.topics[message.topic])});
    }
    if (message.problem) unusable.add(std::move(*message.problem));
    if (const std::size_t left = board.hear(message.statuses, now); left > 0) {
      leftOut.add("the board is full: it keeps " + std::to_string(Board::kMaxComponents) +
                      " components and " + std::to_string(Board::kMaxRuleStatuses) +
                      " statuses of those that rules name",
                  left);
    }
    logDue(now);
    if (setup.once && message.publish && !printed) {
      printed = true;
      std::string snapshot = encodeSnapshot(board.states(now), walltime::Time::now());
      setup.out->push([&snapshot](std::uint64_t) { return std::move(snapshot); });
      stop();
    }
  }
};

// watching wakes at each topic's silence deadline, and at least once a second for the lines owed,
// and ends -once at its time limit.
asio::awaitable<void> watching(Writer& w) {
  const Clock::time_point giveUp = Clock::now() + w.setup.timeout;
  while (!w.stopping) {
    const Clock::time_point now = Clock::now();
    w.checkSilences(now);
    w.logDue(now);
    if (w.setup.once && now >= giveUp) {
      const std::string saw =
          !w.everConnected
              ? "not connected" + (w.lastFailure ? ": " + *w.lastFailure : std::string())
              : "connected, nothing received";
      w.logger.error(
          "no diagnostics message within the time limit",
          {jsonlog::textAttr("waited_for", "a publish on " + topicList(w.setup.settings)),
           jsonlog::uintAttr("timeout_seconds",
                             static_cast<std::uint64_t>(w.setup.timeout.count())),
           jsonlog::textAttr("saw", saw)});
      w.stop();
      break;
    }
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const Silence& s : w.silences) {
      if (auto at = s.deadline()) next = std::min(next, *at);
    }
    if (w.setup.once) next = std::min(next, giveUp);
    w.watch.expires_at(next);
    co_await w.watch.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> writing(Writer& w) {
  Clock::time_point next = Clock::now();
  bool first = true;
  while (!w.stopping) {
    const Clock::time_point now = Clock::now();
    const std::map<std::string, Verdict> verdicts = w.board.verdicts(now);
    std::map<std::string, std::string> states;
    for (const auto& [name, verdict] : verdicts) {
      states.emplace_hint(states.end(), name, stateName(verdict.state));
    }
    w.tellChanges(verdicts);
    std::string content = encodeSnapshot(states, walltime::Time::now());
    auto job = [path = w.setup.cfg.HealthSnapshotPath, content = std::move(content)] {
      return replaceFile(path, content);
    };
    errors::Result<errors::MaybeError> done =
        co_await worker::runOn<errors::MaybeError>(w.fileThread, job);
    const errors::MaybeError& err = done.ok() ? done.value : done.error;
    if (err) w.writeFailures.add(err->text());
    if (first) {
      // Ready means writing, whatever the outcome of this first write: a writer that cannot
      // write says so in its log, and restarting it would not help.
      first = false;
      w.serviceManager.ready("writing " + w.setup.cfg.HealthSnapshotPath);
    }
    w.logDue(Clock::now());
    next += w.setup.settings.writeInterval;
    // After a stall the next write comes one interval on, not in a burst to catch up.
    if (next < Clock::now()) next = Clock::now() + w.setup.settings.writeInterval;
    w.tick.expires_at(next);
    if (w.stopping) break;
    co_await w.tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

int runWriter(jsonlog::Logger& logger, const WriterSetup& setup) {
  // One thread runs all I/O.
  asio::io_context io(1);
  std::optional<Writer> writer;
  LinkEvents events;
  events.connected = [&writer] { writer->connected(); };
  events.failed = [&writer](const errors::Error& err) {
    writer->lastFailure = err.text();
    writer->logLink(writer->linkLog.failed(err.text(), Clock::now()));
  };
  events.lost = [&writer](const errors::Error& err, bool settled) {
    writer->ended();
    writer->lastFailure = err.text();
    writer->logLink(writer->linkLog.lost(err.text(), settled, Clock::now()));
  };
  events.text = [&writer](std::string_view text) { writer->received(text); };
  events.unusable = [&writer](std::string why) {
    writer->unusable.add(std::move(why));
    writer->logDue(Clock::now());
  };
  writer.emplace(io, logger, setup, std::move(events));
  Writer& w = *writer;

  // From here on the two signals are caught for good: a second one during the stop is absorbed.
  boost::system::error_code ignored;
  w.signals.add(SIGINT, ignored);
  w.signals.add(SIGTERM, ignored);
  w.signals.async_wait([&w](const boost::system::error_code& ec, int) {
    if (!ec) w.stop();
  });

  logger.info("velmora-diagnostics started",
              {jsonlog::textAttr("config", setup.configPath),
               jsonlog::textAttr("rosbridge", std::string(setup.settings.tls ? "wss://" : "ws://") +
                                                  w.address + setup.settings.path),
               jsonlog::textAttr("topic", topicList(setup.settings))});
  if (!setup.settings.ruleNames("controller")) {
    logger.info("no diagnostics rule names controller",
                {jsonlog::textAttr("consequence",
                                   "the agent reports the robot degraded unless a status is "
                                   "named controller")});
  }

  // The process ends when its tasks have: the watchdog's timer would keep the loop busy for ever.
  int running = setup.once ? 2 : 3;
  auto ended = [&running, &io] {
    if (--running == 0) io.stop();
  };
  asio::co_spawn(io, w.link.run(), [&w, ended](std::exception_ptr) mutable {
    w.stop();
    ended();
  });
  asio::co_spawn(io, watching(w), [&w, ended](std::exception_ptr failure) mutable {
    if (failure) w.stop();
    ended();
  });
  if (!setup.once) {
    // Before the first write: a writer killed while writing left its new file behind.
    if (const std::size_t removed = removeLeftovers(setup.cfg.HealthSnapshotPath); removed > 0) {
      logger.info("removed leftover snapshot files",
                  {jsonlog::uintAttr("files", removed),
                   jsonlog::textAttr("path", setup.cfg.HealthSnapshotPath)});
    }
    asio::co_spawn(io, writing(w), [&w, ended](std::exception_ptr failure) mutable {
      if (failure) w.stop();  // a writer that cannot go on must not leave the link running
      ended();
    });
  } else {
    w.serviceManager.ready("waiting for the first message");
  }
  for (;;) {
    try {
      io.run();
      break;
    } catch (...) {
      // A failure inside one handler ends that handler only.
    }
  }
  logger.info("velmora-diagnostics stopped");
  return setup.once && !w.printed ? 1 : 0;
}

}  // namespace velmora::diagnostics
