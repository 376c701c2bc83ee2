#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::diagnostics {

// State is a component's state as the snapshot file spells it, ordered from best to worst, so
// that the state of a component fed by several statuses is the largest of theirs.
enum class State : std::uint8_t { ready = 0, unknown = 1, offline = 2 };

inline std::string_view stateName(State state) {
  switch (state) {
    case State::ready:
      return "ready";
    case State::offline:
      return "offline";
    case State::unknown:
      break;
  }
  return "unknown";
}

}  // namespace velmora::diagnostics
