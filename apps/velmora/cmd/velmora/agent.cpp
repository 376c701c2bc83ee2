#include "agent.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "cancel/context.hpp"
#include "errors/error.hpp"
#include "health/file_provider.hpp"
#include "httpapi/server.hpp"
#include "httpserver/server.hpp"
#include "sdnotify/notifier.hpp"
#include "worker/worker.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kLogFlushLimit = std::chrono::seconds(1);

// Agent is what the main task and the serving task share; it lives until the process ends.
struct Agent {
  jsonlog::Logger& logger;
  const config::Config& cfg;
  const std::string& address;
  httpapi::Server& api;
  httpserver::Server& server;
  sdnotify::Notifier& serviceManager;
  // subscription ends with the first SIGINT or SIGTERM, or when the serving task gives up.
  cancel::Context& subscription;
  bool listenerFailed = false;
  std::optional<int> exitStatus;
};

errors::Error fromException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return errors::Error(e.what());
  } catch (...) {
    return errors::Error("unknown error");
  }
}

asio::awaitable<void> serving(Agent& agent) {
  // Written before binding: it does not mean that the port is open yet.
  agent.logger.info("velmora started",
                    {jsonlog::textAttr("address", agent.address),
                     jsonlog::textAttr("robot_id", agent.cfg.Identity.RobotID),
                     jsonlog::uintAttr("rosbridge_port", agent.cfg.RosbridgePort)});
  errors::MaybeError result;
  try {
    result = co_await agent.server.serve();
  } catch (...) {
    result = fromException(std::current_exception());
  }
  if (!result || result->is(httpserver::ServerClosed())) co_return;
  agent.logger.error("velmora stopped unexpectedly", {jsonlog::errorAttr("error", *result)});
  agent.listenerFailed = true;
  agent.subscription.cancel();
}

asio::awaitable<void> mainTask(Agent& agent) {
  co_await agent.subscription.asyncWait(asio::as_tuple(asio::use_awaitable));
  agent.serviceManager.stopping("shutting down");
  agent.api.SetAlive(false);
  errors::MaybeError outcome;
  try {
    outcome = co_await agent.server.shutdown(std::chrono::steady_clock::now() + kShutdownLimit);
  } catch (...) {
    outcome = fromException(std::current_exception());
  }
  if (outcome) {
    agent.logger.error("velmora graceful shutdown failed", {jsonlog::errorAttr("error", *outcome)});
  } else {
    agent.logger.info("velmora stopped");
  }
  // A listener failure is no clean stop: a supervisor must see it to restart the agent.
  agent.exitStatus = agent.listenerFailed ? 1 : 0;
}

}  // namespace

void runAgent(jsonlog::Logger& logger, Outputs outputs, const config::Config& cfg) {
  // One thread runs all I/O; per-socket reactor locking is then pure cost. The scheduler keeps
  // its lock because name resolution completes from a helper thread.
  asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  sdnotify::Notifier serviceManager(io.get_executor(), sdnotify::fromEnvironment());

  // Reads of large snapshot files and the preparing of their reports and expositions may take
  // long, so they run here, off the I/O thread; only a stalled file system can hold this thread.
  worker::Worker snapshotThread;
  const std::shared_ptr<health::FileProvider> provider = health::NewFileProvider(
      cfg.HealthSnapshotPath, cfg.RosbridgeHost, cfg.RosbridgePort, &snapshotThread);
  const std::shared_ptr<httpapi::Server> api =
      httpapi::NewServer(cfg.Identity, provider, {}, &snapshotThread);
  const httpapi::Config effective = api->EffectiveConfig();

  httpserver::Options options;
  options.address = cfg.ListenAddress + ":" + std::to_string(cfg.HTTPPort);
  options.readHeaderTimeout = effective.ReadHeaderTimeout;
  options.readTimeout = effective.ReadTimeout;
  options.writeTimeout = effective.WriteTimeout;
  options.diagnostics = httpserver::stampedLines(outputs.stderrLines);
  options.listening = [&serviceManager, address = options.address] {
    serviceManager.ready("serving on " + address);
  };
  httpserver::Server server(io.get_executor(), options,
                            [api](httpcore::Request& request) { return api->ServeHTTP(request); });

  // From here on the two signals are caught for good: a second one during the shutdown is
  // absorbed. Adding them cannot fail for these signal numbers; if it did, they would keep their
  // default action and still end the process.
  asio::signal_set signals(io);
  boost::system::error_code ignored;
  signals.add(SIGINT, ignored);
  signals.add(SIGTERM, ignored);
  cancel::Context subscription(io.get_executor());
  signals.async_wait([&subscription](const boost::system::error_code& ec, int) {
    if (!ec) subscription.cancel();
  });

  Agent agent{logger,         cfg,          options.address, *api,        server,
              serviceManager, subscription, false,           std::nullopt};
  asio::co_spawn(io, serving(agent), [&agent](std::exception_ptr failure) {
    // serving() turns errors into values; should anything still escape, serving has ended.
    if (!failure) return;
    agent.listenerFailed = true;
    agent.subscription.cancel();
  });
  asio::co_spawn(io, mainTask(agent), [&agent, &io](std::exception_ptr) {
    if (!agent.exitStatus) agent.exitStatus = 1;  // the main task failed before its outcome
    io.stop();
  });

  while (!agent.exitStatus) {
    try {
      io.run();
      if (!agent.exitStatus) agent.exitStatus = 1;  // out of work without a shutdown: a fault
    } catch (...) {
      // A failure inside one handler ends that handler only; the agent goes on serving.
    }
  }
  // Lines still waiting for a slow reader get a little time, never more: a reader that has
  // stalled must not keep the agent from ending. Ending here, without unwinding, spares the
  // connections still running the destruction of what they use.
  const auto flushDeadline = std::chrono::steady_clock::now() + kLogFlushLimit;
  outputs.stdoutLines.flush(flushDeadline);
  outputs.stderrLines.flush(flushDeadline);
  ::_exit(*agent.exitStatus);
}

}  // namespace velmora
