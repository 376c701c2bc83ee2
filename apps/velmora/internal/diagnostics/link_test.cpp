#include "diagnostics/link.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace velmora::diagnostics {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(LinkTest, Address) {
  EXPECT_EQ(rosbridgeAddress("", 9090), "127.0.0.1:9090");
  EXPECT_EQ(rosbridgeAddress("robot.local", 9090), "robot.local:9090");
  EXPECT_EQ(rosbridgeAddress("::1", 9091), "[::1]:9091");
  EXPECT_EQ(rosbridgeAddress(" ", 1), " :1");
}

TEST(LinkTest, Operations) {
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
  const Case cases[] = {
      {0, 0.0, 125ms},  {0, 0.999, 249ms}, {1, 0.0, 250ms},     {2, 1.0, 1000ms},  {4, 0.5, 3000ms},
      {5, 0.0, 2500ms}, {5, 1.0, 5000ms},  {1000, 0.0, 2500ms}, {3, -1.0, 1000ms}, {3, 7.0, 2000ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoffDelay(c.failures, c.jitter, 250ms, 5000ms), c.want)
        << c.failures << " " << c.jitter;
  }
}

}  // namespace
}  // namespace velmora::diagnostics
