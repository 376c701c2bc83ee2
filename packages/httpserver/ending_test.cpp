/*
 * Checks planEnding against a table of facts and wanted endings. The rows start from a request
 * that may be kept and has nothing unread, then change what matters to them, so a failing row
 * points at the facts behind it.
 */
#include "httpserver/ending.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace httpserver {
namespace {

TEST(EndingTest, PlanFollowsTheRequestTheAnswerAndTheBodyLeft) {
  ExchangeFacts kept;
  kept.keepAlive = true;
  auto with = [&](auto change) {
    // Changes go to a copy, so no row sees what another one set.
    ExchangeFacts f = kept;
    change(f);
    return f;
  };
  // bodyLeft with a declared length: what has not been parsed yet, some of it buffered.
  auto declared = [&](std::uint64_t left, std::size_t buffered) {
    return with([&](ExchangeFacts& f) {
      f.bodyLeft = true;
      f.declaredLeft = left;
      f.buffered = buffered;
    });
  };
  struct Case {
    const char* name;
    ExchangeFacts facts;
    Ending want;
  };
  // The two limit rows are one byte apart: kDrainLimit + 10 left with 10 buffered leaves exactly
  // kDrainLimit to arrive, which is still drained, while kDrainLimit + 11 is past it.
  const std::vector<Case> cases = {
      {"kept", kept, Ending::keep},
      {"not kept by the request", {}, Ending::close},
      {"answer says close", with([](auto& f) { f.answerCloses = true; }), Ending::close},
      {"shutting down", with([](auto& f) { f.shuttingDown = true; }), Ending::close},
      {"client gone", with([](auto& f) { f.clientGone = true; }), Ending::close},
      {"body too large, none left", with([](auto& f) { f.bodyTooLarge = true; }), Ending::close},
      {"small body left", declared(100, 0), Ending::drainThenKeep},
      {"chunked body left", with([](auto& f) { f.bodyLeft = true; }), Ending::drainThenKeep},
      {"declared body left at the limit", declared(kDrainLimit + 10, 10), Ending::drainThenKeep},
      {"declared body left past the limit", declared(kDrainLimit + 11, 10),
       Ending::lingerThenClose},
      {"body left, not kept", with([](auto& f) {
         f.keepAlive = false;
         f.bodyLeft = true;
       }),
       Ending::lingerThenClose},
      {"body left, too large", with([](auto& f) {
         f.bodyTooLarge = true;
         f.bodyLeft = true;
       }),
       Ending::lingerThenClose},
      {"body left, 100 Continue owed", with([](auto& f) {
         // declaredLeft stays unset here, so the owed 100 Continue alone turns draining into
         // lingering.
         f.continueOwed = true;
         f.bodyLeft = true;
       }),
       Ending::lingerThenClose},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planEnding(c.facts), c.want) << c.name;
  }
}

}  // namespace
}  // namespace httpserver
