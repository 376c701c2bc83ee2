/*
 * Checks that the hook given to onFirstWait runs once however many waits follow, and not at all
 * after an earlier cancel.
 */
#include "cancel/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace cancel {
namespace {

TEST(ContextTest, FirstWaitHookRunsOnceUnlessTheContextEndedFirst) {
  struct Case {
    const char* name;
    bool cancelFirst;
    int waits;
    int wantCalls;
  };
  const Case cases[] = {
      {"no wait", false, 0, 0},
      {"two waits", false, 2, 1},
      {"cancelled before the wait", true, 1, 0},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    Context ctx(io.get_executor());
    int calls = 0;
    ctx.onFirstWait([&calls] { ++calls; });
    if (c.cancelFirst) ctx.cancel();
    for (int i = 0; i < c.waits; ++i) ctx.asyncWait([](const boost::system::error_code&) {});
    // Without a deadline the timer expires at time_point::max(), so a wait left pending here would
    // keep io.run() from returning.
    ctx.cancel();
    io.run();
    EXPECT_EQ(calls, c.wantCalls) << c.name;
  }
}

}  // namespace
}  // namespace cancel
