#include "diagnostics/tally.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::diagnostics {
namespace {

using namespace std::chrono_literals;

// The first failure is told at once; later ones wait for the period to pass since the last line,
// and are then told together with the latest reason.
TEST(TallyTest, OneLineAPeriod) {
  struct Step {
    Tally::Clock::duration at;
    std::vector<std::string> added;
    std::optional<std::size_t> count;  // the line due at that moment, if any
    std::string reason;
  };
  const std::vector<Step> steps = {
      {0s, {}, std::nullopt, ""},     {1s, {"a"}, 1, "a"},   {2s, {"b", "c"}, std::nullopt, ""},
      {60s, {"d"}, std::nullopt, ""}, {61s, {}, 3, "d"},     {62s, {}, std::nullopt, ""},
      {200s, {}, std::nullopt, ""},   {201s, {"e"}, 1, "e"},
  };
  Tally tally;
  const auto origin = Tally::Clock::now();
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.at).count());
    for (const std::string& reason : s.added) tally.add(reason);
    const auto line = tally.due(origin + s.at);
    ASSERT_EQ(line.has_value(), s.count.has_value());
    if (line) {
      EXPECT_EQ(line->count, *s.count);
      EXPECT_EQ(line->reason, s.reason);
    }
  }
}

}  // namespace
}  // namespace velmora::diagnostics
