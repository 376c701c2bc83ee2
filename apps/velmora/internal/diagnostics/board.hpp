#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diagnostics/message.hpp"
#include "diagnostics/settings.hpp"
#include "diagnostics/state.hpp"

namespace velmora::diagnostics {

// componentFor is the component that a status of this name feeds: that of the first rule whose
// pattern occurs in the name, else the name itself, or nothing when others are ignored.
std::optional<std::string> componentFor(std::string_view statusName, const Settings& settings);

// Verdict is a component's state and the status that decided it: the worst of the fresh ones
// (the latest heard among equals), or none when no status of it is fresh.
struct Verdict {
  State state = State::unknown;
  std::string status;   // empty when none decided
  std::string message;  // that status's message
  bool operator==(const Verdict&) const = default;
};

// ChangeLine is one line telling that a component's state changed, and the status that decided
// the new one.
struct ChangeLine {
  std::string component;
  State from;
  State to;
  std::string status;   // empty when no status of the component is fresh
  std::string message;  // that status's message, or why none decided
  bool operator==(const ChangeLine&) const = default;
};

// kMaxChangeLines bounds the change lines of one write; changes beyond it wait for the next.
inline constexpr std::size_t kMaxChangeLines = 16;

// stateChanges are the lines owed for the verdicts of one write, given the states last told
// (a component not told yet counts as unknown, the state every component starts in): one for each
// component whose state differs, in name order, at most limit. The caller records the states of
// the lines it writes; the changes left over are owed again at the next write, where a component
// that came back to its told state owes none.
std::vector<ChangeLine> stateChanges(const std::map<std::string, State, std::less<>>& told,
                                     const std::map<std::string, Verdict>& verdicts,
                                     std::chrono::seconds staleAfter, std::size_t limit);

// Board keeps the last state heard of each status and works out the components' states from them.
// A status is heard until a later message of its publisher replaces it; publishers that share the
// topic each send only their own statuses, so no message erases another's.
//
// What it keeps is bounded in bytes whatever the robot sends: names are at most kMaxNameBytes and
// messages kMaxMessageBytes (message.hpp), there are at most kMaxComponents components, and the
// statuses of rule-named components, the only ones of which a component can have many, are at
// most kMaxRuleStatuses. A status of any other component is named as its component, one each.
class Board {
 public:
  using Clock = std::chrono::steady_clock;

  // kMaxComponents bounds the components kept, those that rules name included; kMaxRules in
  // settings.hpp leaves the others room. With names of at most kMaxNameBytes, each of whose bytes
  // the file may write as a six-byte escape, the snapshot file stays below kMaxSnapshotBytes.
  static constexpr std::size_t kMaxComponents = 1024;
  static constexpr std::size_t kMaxRuleStatuses = 4096;

  // kMaxSnapshotBytes: per component a quoted name of at most 6 * 256 bytes, a colon, the
  // longest state quoted ("unknown", 9 bytes) and a comma, 1549 bytes; 1024 of them are
  // 1,586,176 bytes, plus 128 for the rest of the document. At 1.51 MiB that is 2.5 MiB below
  // the 4 MiB that the agent reads.
  static constexpr std::size_t kMaxSnapshotBytes =
      kMaxComponents * (6 * kMaxNameBytes + 2 + 1 + 9 + 1) + 128;

  // The components that rules name are in the snapshot from the start, unknown until heard.
  explicit Board(const Settings& settings);

  // hear records the statuses of one message, received at now; it returns how many were left out
  // because the board is full. The statuses of rule-named components are never left out for
  // the sake of others.
  std::size_t hear(const std::vector<Status>& statuses, Clock::time_point now);

  // verdicts gives every component known so far: the worst state among its statuses heard within
  // staleAfter before now (ends included), or unknown when none was.
  std::map<std::string, Verdict> verdicts(Clock::time_point now) const;

  // states are the verdicts' states by name, as the snapshot file holds them.
  std::map<std::string, std::string> states(Clock::time_point now) const;

 private:
  struct Heard {
    std::string component;
    State state;
    Clock::time_point at;
    std::string message;
    bool ruleNamed;
  };

  // forgetStale drops the statuses heard too long ago; their components stay.
  void forgetStale(Clock::time_point now);

  const Settings& settings_;
  std::unordered_map<std::string, Heard> statuses_;  // by status name
  std::size_t ruleStatuses_ = 0;                     // those of statuses_ that feed a rule's
  std::set<std::string, std::less<>> components_;
};

}  // namespace velmora::diagnostics
