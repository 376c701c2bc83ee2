/*
 * Checks the rosbridge link from its pure helpers up to a live connection. Address, operation
 * text, backoff, settling and log lines are compared with fixed expectations, with time and jitter
 * passed in as values, so these tests neither sleep nor draw random numbers. The last test runs a
 * real Link against a fake server on the loopback address, with the event loop on a second thread,
 * and does depend on real time.
 */
#include "diagnostics/link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <thread>

#include <optional>
#include <string>
#include <vector>
#include "fake_rosbridge.hpp"

namespace velmora::diagnostics {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(LinkTest, Address) {
  EXPECT_EQ(rosbridgeAddress("", 9090), "127.0.0.1:9090");
  EXPECT_EQ(rosbridgeAddress("robot.local", 9090), "robot.local:9090");
  EXPECT_EQ(rosbridgeAddress("::1", 9091), "[::1]:9091");
  // Only an empty host gets the default; a blank one is not trimmed.
  EXPECT_EQ(rosbridgeAddress(" ", 1), " :1");
}

TEST(LinkTest, Operations) {
  // Both sides are parsed before comparing, so key order and spacing don't matter. The quote in
  // the topic shows that names are escaped.
  EXPECT_EQ(
      boost::json::parse(subscribeText("id-1", "/diag\"x", "diagnostic_msgs/DiagnosticArray")),
      boost::json::parse(R"({"op":"subscribe","id":"id-1","topic":"/diag\"x",)"
                         R"("type":"diagnostic_msgs/DiagnosticArray"})"));
  EXPECT_EQ(boost::json::parse(unsubscribeText("id-1", "/diagnostics")),
            boost::json::parse(R"({"op":"unsubscribe","id":"id-1","topic":"/diagnostics"})"));
}

TEST(LinkTest, Backoff) {
  struct Case {
    unsigned failures;
    double jitter;
    milliseconds want;
  };
  // With 4 failures the wait doubles from 250 to 4000 ms, and jitter 0.5 lands midway in its upper
  // half, 2000 to 4000, giving 3000. From 5 failures on the cap of 5000 holds, even at 1000, where
  // plain doubling would overflow. Fractions are cut (249.875 gives 249), and jitter outside 0 to
  // 1 is clamped.
  const Case cases[] = {
      {0, 0.0, 125ms},  {0, 0.999, 249ms}, {1, 0.0, 250ms},     {2, 1.0, 1000ms},  {4, 0.5, 3000ms},
      {5, 0.0, 2500ms}, {5, 1.0, 5000ms},  {1000, 0.0, 2500ms}, {3, -1.0, 1000ms}, {3, 7.0, 2000ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoffDelay(c.failures, c.jitter, 250ms, 5000ms), c.want)
        << c.failures << " " << c.jitter;
  }
}

TEST(LinkTest, SettledOnlyAfterStayingUpAndDelivering) {
  struct Case {
    std::chrono::steady_clock::duration upFor;
    std::size_t delivered;
    bool want;
  };
  // Both conditions are needed: one millisecond short of 30 s fails despite 100 messages, and an
  // hour without a message fails too.
  const Case cases[] = {
      {0s, 0, false}, {29999ms, 100, false}, {30s, 0, false},
      {30s, 1, true}, {1h, 0, false},        {1h, 5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkSettled(c.upFor, c.delivered), c.want)
        << std::chrono::duration_cast<milliseconds>(c.upFor).count() << " " << c.delivered;
  }
}

// Each case is a run of link events, a second apart unless it says otherwise, and the lines
// they give, "" for none.
TEST(LinkTest, LinkLogTellsEachOutageOnce) {
  using Kind = LinkLog::Kind;
  using Clock = LinkLog::Clock;
  enum class Event { connected, failed, lostSoon, lostSettled, tick };
  struct Step {
    Event event;
    std::optional<LinkLog::Line> want;
    Clock::duration after = 1s;  // since the step before
  };
  const LinkLog::Line connected{Kind::connected, "", 0};
  auto failed = [](const char* e) { return LinkLog::Line{Kind::failed, e, 0}; };
  auto lost = [](const char* e, std::size_t n) { return LinkLog::Line{Kind::lost, e, n}; };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the drop case the first loss is told at 2 s. Those at 4 s and 6 s are held back, and the
  // one at 64 s is past the minute, so its line counts 3, itself included. A settled loss differs:
  // its line counts only the earlier untold losses, not itself.
  const std::vector<Case> cases = {
      {"down_from_the_start",
       {{Event::failed, failed("e")},
        {Event::failed, {}},
        {Event::failed, {}, 10min},
        {Event::connected, connected}}},
      // A peer that closes after every subscribe: connected, lost, connected, then a line a
      // minute with the count.
      {"drop_after_every_subscribe",
       {{Event::connected, connected},
        {Event::lostSoon, lost("e", 0)},
        {Event::connected, connected},
        {Event::lostSoon, {}},
        {Event::connected, {}},
        {Event::lostSoon, {}},
        {Event::tick, {}, 30s},
        {Event::connected, {}, 25s},
        {Event::lostSoon, lost("e", 3), 3s},
        {Event::connected, {}},
        {Event::lostSoon, {}},
        {Event::tick, {}},
        {Event::tick, lost("e", 1), 1min}}},
      // Once settled, the next loss is a new outage, told at once with what was left untold.
      {"settled_after_untold_losses",
       {{Event::connected, connected},
        {Event::lostSoon, lost("e", 0)},
        {Event::connected, connected},
        {Event::lostSoon, {}},
        {Event::connected, {}},
        {Event::lostSettled, lost("e", 1), 40s},
        {Event::failed, {}},
        {Event::connected, connected}}},
      {"failures_then_a_short_link",
       {{Event::failed, failed("e")},
        {Event::connected, connected},
        {Event::lostSoon, lost("e", 0)},
        {Event::failed, {}},
        {Event::connected, connected},
        {Event::lostSoon, {}},
        {Event::failed, {}},
        {Event::tick, lost("e", 1), 2min}}},
      {"settled_link_then_down",
       {{Event::connected, connected},
        {Event::lostSettled, lost("e", 0), 1h},
        {Event::failed, {}},
        {Event::connected, connected},
        {Event::lostSettled, lost("e", 0), 1h},
        {Event::connected, connected}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkLog log;
    // The clock is simulated: it moves only by each step's interval, so an hour costs nothing.
    Clock::time_point now{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      now += step.after;
      std::optional<LinkLog::Line> got;
      switch (step.event) {
        case Event::connected:
          got = log.connected();
          break;
        case Event::failed:
          got = log.failed("e", now);
          break;
        case Event::lostSoon:
        case Event::lostSettled:
          got = log.lost("e", step.event == Event::lostSettled, now);
          break;
        case Event::tick:
          got = log.due(now);
          break;
      }
      EXPECT_EQ(got, step.want) << "step " << i;
    }
  }
}

// A server that sends nothing but answers pings keeps a link open past its idle limit: the pings
// that the link sends after half of it are what keep it alive.
TEST(LinkTest, QuietLinkStaysOpenOnItsPings) {
  velmora::testing::FakeRosbridge rosbridge;
  ASSERT_NE(rosbridge.port(), 0);
  boost::asio::io_context io(1);
  LinkOptions options;
  options.address = rosbridgeAddress("127.0.0.1", rosbridge.port());
  options.topics = {"/diagnostics"};
  options.type = "diagnostic_msgs/DiagnosticArray";
  options.idleTimeout = 300ms;
  int ends = 0;
  LinkEvents events;
  // Failures and losses share one counter, so a link that drops and then reconnects still shows
  // up.
  events.lost = [&](const errors::Error&, bool) { ++ends; };
  events.failed = [&](const errors::Error&) { ++ends; };
  Link link(io.get_executor(), options, events);
  // Spawned before the loop starts, because io.run() returns at once when it has no work.
  boost::asio::co_spawn(io, link.run(), boost::asio::detached);
  // From here on the checks must not return early: destroying a thread that is still joinable
  // terminates the program.
  std::thread thread([&] { io.run(); });
  // Ten pings span five idle limits.
  EXPECT_TRUE(rosbridge.waitPings(10, 20s));
  EXPECT_EQ(rosbridge.connections(), 1u);
  // Posted rather than called, so that stop() runs on the loop's thread, as the link's own work
  // does.
  boost::asio::post(io, [&] { link.stop(); });
  // The join comes before reading the counter, which the handlers change on the other thread
  // without a lock.
  thread.join();
  EXPECT_EQ(ends, 0);
}

}  // namespace
}  // namespace velmora::diagnostics
