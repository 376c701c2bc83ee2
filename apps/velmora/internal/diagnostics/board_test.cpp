#include "diagnostics/board.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velmora::diagnostics {
namespace {

using namespace std::chrono_literals;
using Clock = Board::Clock;
using States = std::map<std::string, std::string>;

Settings withRules(std::vector<std::pair<std::string, std::string>> rules,
                   Others others = Others::ownName) {
  Settings s;
  for (auto& [component, pattern] : rules) {
    s.rules.push_back({component, std::make_shared<const re2::RE2>(pattern)});
  }
  s.others = others;
  return s;
}

TEST(ComponentForTest, RulesInOrderThenOthers) {
  const Settings rules = withRules({{"controller", "^motor_driver: "},
                                    {"drives", "^/Robot/Drives"},
                                    {"sensors", "(?i)lidar|camera"},
                                    {"catch", "motor"}});
  Settings ignoring = rules;
  ignoring.others = Others::ignore;
  struct Case {
    std::string status;
    std::optional<std::string> own;
    std::optional<std::string> ignored;
  };
  const Case cases[] = {
      {"motor_driver: Motor temperature", "controller", "controller"},  // first match wins
      {"/Robot/Drives/Left motor", "drives", "drives"},
      {"front LIDAR", "sensors", "sensors"},
      {"a motor", "catch", "catch"},  // found anywhere in the name
      {"battery", "battery", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(componentFor(c.status, rules), c.own);
    EXPECT_EQ(componentFor(c.status, ignoring), c.ignored);
  }
}

// One step of a board's life: the statuses heard at a time, then the states read at a time.
struct Step {
  Clock::duration heardAt;
  std::vector<Status> heard;
  Clock::duration readAt;
  States want;
};

void play(const Settings& settings, const std::vector<Step>& steps) {
  Board board(settings);
  const Clock::time_point origin = Clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(board.hear(steps[i].heard, origin + steps[i].heardAt), 0u);
    EXPECT_EQ(board.states(origin + steps[i].readAt), steps[i].want);
  }
}

TEST(BoardTest, Scenarios) {
  const Settings drives = withRules({{"controller", "^drive"}});
  struct Scenario {
    std::string name;
    Settings settings;
    std::vector<Step> steps;
  };
  const std::vector<Scenario> scenarios = {
      {"rule_components_start_unknown", drives, {{0s, {}, 0s, {{"controller", "unknown"}}}}},
      // offline beats unknown beats ready.
      {"worst_of_fresh_statuses",
       drives,
       {{0s,
         {{"drive left", State::ready}, {"drive right", State::ready}},
         0s,
         {{"controller", "ready"}}},
        {0s, {{"drive rear", State::unknown}}, 0s, {{"controller", "unknown"}}},
        {0s, {{"drive left", State::offline}}, 0s, {{"controller", "offline"}}},
        {0s,
         {{"drive left", State::ready}, {"drive rear", State::ready}},
         0s,
         {{"controller", "ready"}}}}},
      // A message of one publisher leaves the statuses of others as they were.
      {"publishers_do_not_erase_each_other",
       Settings{},
       {{0s, {{"a", State::offline}}, 0s, {{"a", "offline"}}},
        {1s, {{"b", State::ready}}, 1s, {{"a", "offline"}, {"b", "ready"}}}}},
      // Statuses age out one by one; the component stays, unknown once none is fresh.
      {"staleness",
       drives,
       {{0s, {{"drive left", State::offline}}, 0s, {{"controller", "offline"}}},
        {3s, {{"drive right", State::ready}}, 5s, {{"controller", "offline"}}},
        {3s, {}, 5s + 1ns, {{"controller", "ready"}}},
        {3s, {}, 8s, {{"controller", "ready"}}},
        {3s, {}, 8s + 1ns, {{"controller", "unknown"}}},
        {9s, {{"drive left", State::ready}}, 9s, {{"controller", "ready"}}}}},
      {"own_names_stay_after_going_stale",
       Settings{},
       {{0s, {{"x", State::ready}}, 6s, {{"x", "unknown"}}}}},
      {"ignored_others",
       withRules({{"controller", "^drive"}}, Others::ignore),
       {{0s,
         {{"battery", State::offline}, {"drive", State::ready}},
         0s,
         {{"controller", "ready"}}}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    play(s.settings, s.steps);
  }
}

TEST(BoardTest, FullBoardLeavesNewNamesOutUntilOldOnesGoStale) {
  Settings settings;
  Board board(settings);
  const Clock::time_point t0 = Clock::now();
  std::vector<Status> many;
  for (std::size_t i = 0; i < Board::kMaxEntries; ++i) {
    many.push_back({"s" + std::to_string(i), State::ready});
  }
  EXPECT_EQ(board.hear(many, t0), 0u);
  EXPECT_EQ(board.hear({{"new", State::ready}, {"s1", State::offline}}, t0 + 1s), 1u);
  const States now = board.states(t0 + 1s);
  EXPECT_EQ(now.size(), Board::kMaxEntries);
  EXPECT_EQ(now.at("s1"), "offline");
  // Stale statuses make room, but every component stays known, so no new one fits.
  EXPECT_EQ(board.hear({{"new", State::ready}}, t0 + 7s), 1u);
  EXPECT_EQ(board.hear({{"s2", State::ready}}, t0 + 7s), 0u);
  EXPECT_EQ(board.states(t0 + 7s).at("s2"), "ready");
}

}  // namespace
}  // namespace velmora::diagnostics
