#include "diagnostics/board.hpp"

#include "diagnostics/snapshot_file.hpp"
#include "walltime/time.hpp"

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
  for (std::size_t i = 0; i < Board::kMaxComponents; ++i) {
    many.push_back({"s" + std::to_string(i), State::ready});
  }
  EXPECT_EQ(board.hear(many, t0), 0u);
  EXPECT_EQ(board.hear({{"new", State::ready}, {"s1", State::offline}}, t0 + 1s), 1u);
  const States now = board.states(t0 + 1s);
  EXPECT_EQ(now.size(), Board::kMaxComponents);
  EXPECT_EQ(now.at("s1"), "offline");
  // Stale statuses make room, but every component stays known, so no new one fits.
  EXPECT_EQ(board.hear({{"new", State::ready}}, t0 + 7s), 1u);
  EXPECT_EQ(board.hear({{"s2", State::ready}}, t0 + 7s), 0u);
  EXPECT_EQ(board.states(t0 + 7s).at("s2"), "ready");
}

// However the other statuses are named and however many there are, the components that rules
// name keep their place and follow their own statuses.
TEST(BoardTest, RuleComponentsKeepTheirPlaceUnderAFlood) {
  const Settings settings = withRules({{"controller", "^motor_driver: "}, {"lidar", "^lidar"}});
  Board board(settings);
  const Clock::time_point t0 = Clock::now();
  std::vector<Status> flood;
  for (std::size_t i = 0; i < 2 * Board::kMaxComponents; ++i) {
    flood.push_back({boundedName(std::string(1000, '<') + std::to_string(i)), State::offline});
  }
  EXPECT_EQ(board.hear(flood, t0), Board::kMaxComponents + 2);
  EXPECT_EQ(board.hear({{"motor_driver: Voltage", State::ready}}, t0), 0u);
  States states = board.states(t0);
  EXPECT_EQ(states.size(), Board::kMaxComponents);
  EXPECT_EQ(states.at("controller"), "ready");
  EXPECT_EQ(states.at("lidar"), "unknown");

  // A flood of statuses that a rule takes fills that rule's room, then stale ones make way.
  std::vector<Status> lidars;
  for (std::size_t i = 0; i < Board::kMaxRuleStatuses; ++i) {
    lidars.push_back({"lidar " + std::to_string(i), State::ready});
  }
  EXPECT_EQ(board.hear(lidars, t0), 1u);  // one place is controller's
  EXPECT_EQ(board.hear({{"lidar new", State::offline}}, t0 + 1s), 1u);
  EXPECT_EQ(board.hear({{"motor_driver: Voltage", State::offline}}, t0 + 1s), 0u);
  EXPECT_EQ(board.states(t0 + 1s).at("controller"), "offline");
  EXPECT_EQ(board.hear({{"lidar new", State::offline}}, t0 + 6s), 0u);
  states = board.states(t0 + 6s);
  EXPECT_EQ(states.at("lidar"), "offline");
  EXPECT_EQ(states.at("controller"), "offline");
}

// The largest board the bounds allow, with names whose every byte is written as a six-byte
// escape, still writes a snapshot far below the 4 MiB that the agent reads.
TEST(BoardTest, WorstSnapshotStaysWithinItsBound) {
  Settings settings;
  Board board(settings);
  const Clock::time_point t0 = Clock::now();
  std::vector<Status> worst;
  for (std::size_t i = 0; i < 2 * Board::kMaxComponents; ++i) {
    std::string name(kMaxNameBytes, '\x01');
    name.replace(0, 4, std::to_string(1000 + i));  // digits, written as they are
    worst.push_back({std::move(name), State::unknown});
  }
  board.hear(worst, t0);
  const std::string file = encodeSnapshot(board.states(t0), walltime::Time::now());
  EXPECT_GT(file.size(), Board::kMaxSnapshotBytes * 9 / 10);
  EXPECT_LE(file.size(), Board::kMaxSnapshotBytes);
  EXPECT_LE(Board::kMaxSnapshotBytes, (4u << 20) * 4 / 10);
}

// The verdict names the status that decided it: the worst fresh one, the latest among equals.
TEST(BoardTest, VerdictNamesTheDecidingStatus) {
  const Settings settings = withRules({{"controller", "^drive"}});
  Board board(settings);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(board.verdicts(t0).at("controller"), Verdict{});
  board.hear({{"drive a", State::ready, "fine"}, {"drive b", State::offline, "hot"}}, t0);
  EXPECT_EQ(board.verdicts(t0).at("controller"), (Verdict{State::offline, "drive b", "hot"}));
  board.hear({{"drive c", State::offline, "cold"}}, t0 + 1s);
  EXPECT_EQ(board.verdicts(t0 + 1s).at("controller"), (Verdict{State::offline, "drive c", "cold"}));
  board.hear({{"drive b", State::ready, "ok"}, {"drive c", State::ready, "ok"}}, t0 + 2s);
  EXPECT_EQ(board.verdicts(t0 + 2s).at("controller").state, State::ready);
  EXPECT_EQ(board.verdicts(t0 + 2s + settings.staleAfter + 1ns).at("controller"), Verdict{});
}

// Which changes a write tells, from the states last told and the new verdicts.
TEST(StateChangesTest, Transitions) {
  using Told = std::map<std::string, State, std::less<>>;
  using Verdicts = std::map<std::string, Verdict>;
  const Verdict ready{State::ready, "drive a", "fine"};
  const Verdict offline{State::offline, "drive b", "hot"};
  const Verdict stale{};  // nothing fresh
  const Verdict staleLevel{State::unknown, "drive c", "stale"};
  struct Case {
    std::string name;
    Told told;
    Verdicts verdicts;
    std::size_t limit;
    std::vector<ChangeLine> want;
  };
  const std::vector<Case> cases = {
      {"nothing_heard_yet", {}, {{"controller", stale}}, 16, {}},
      {"first_heard",
       {},
       {{"controller", ready}},
       16,
       {{"controller", State::unknown, State::ready, "drive a", "fine"}}},
      {"unchanged", {{"controller", State::ready}}, {{"controller", ready}}, 16, {}},
      {"worse",
       {{"controller", State::ready}},
       {{"controller", offline}},
       16,
       {{"controller", State::ready, State::offline, "drive b", "hot"}}},
      {"better",
       {{"controller", State::offline}},
       {{"controller", ready}},
       16,
       {{"controller", State::offline, State::ready, "drive a", "fine"}}},
      {"gone_stale",
       {{"controller", State::ready}},
       {{"controller", stale}},
       16,
       {{"controller", State::ready, State::unknown, "", "no status heard for 5 s"}}},
      {"level_stale",
       {{"controller", State::ready}},
       {{"controller", staleLevel}},
       16,
       {{"controller", State::ready, State::unknown, "drive c", "stale"}}},
      // A change beyond the limit waits; one back to its told state owes nothing.
      {"limited_in_name_order",
       {{"b", State::offline}},
       {{"a", ready}, {"b", ready}, {"c", ready}, {"d", stale}},
       2,
       {{"a", State::unknown, State::ready, "drive a", "fine"},
        {"b", State::offline, State::ready, "drive a", "fine"}}},
      {"limit_zero", {}, {{"a", ready}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stateChanges(c.told, c.verdicts, 5s, c.limit), c.want);
  }
}

}  // namespace
}  // namespace velmora::diagnostics
