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

// Board keeps the last state heard of each status and works out the components' states from them.
// A status is heard until a later message of its publisher replaces it; publishers that share the
// topic each send only their own statuses, so no message erases another's.
class Board {
 public:
  using Clock = std::chrono::steady_clock;

  // kMaxEntries bounds the statuses and the components kept, against a peer that invents names.
  static constexpr std::size_t kMaxEntries = 4096;

  // The components that rules name are in the snapshot from the start, unknown until heard.
  explicit Board(const Settings& settings);

  // hear records the statuses of one message, received at now; it returns how many were left out
  // because the board is full.
  std::size_t hear(const std::vector<Status>& statuses, Clock::time_point now);

  // states gives every component known so far: the worst state among its statuses heard within
  // staleAfter before now (ends included), or unknown when none was.
  std::map<std::string, std::string> states(Clock::time_point now) const;

 private:
  struct Heard {
    std::string component;
    State state;
    Clock::time_point at;
  };

  // forgetStale drops the statuses heard too long ago; their components stay.
  void forgetStale(Clock::time_point now);

  const Settings& settings_;
  std::unordered_map<std::string, Heard> statuses_;  // by status name
  std::set<std::string, std::less<>> components_;
};

}  // namespace velmora::diagnostics
