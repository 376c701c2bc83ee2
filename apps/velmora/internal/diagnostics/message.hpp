#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/state.hpp"

namespace velmora::diagnostics {

// Status is one entry of a received status array, as far as the mapping needs it.
struct Status {
  std::string name;  // valid UTF-8: each bad byte replaced by U+FFFD
  State state;
};

// Message is what one received text gave: the statuses it carried, and why it, or some of its
// entries, could not be used.
struct Message {
  std::vector<Status> statuses;
  std::optional<std::string> problem;
  bool publish = false;   // a publish on the topic with a status array, even if some entries failed
  std::size_t topic = 0;  // of a publish: its topic's place among those read for
  // otherTopic is the topic of a publish on none of them, which is no problem of the message.
  std::optional<std::string> otherTopic;
};

// kMaxStatuses bounds one message: far above any robot's array, far below what would make the
// snapshot too large for the agent to read at every request.
inline constexpr std::size_t kMaxStatuses = 4096;

// levelState maps a diagnostic level to a state: 0 (OK) ready, 1 (WARN) warn, 2 (ERROR) offline,
// 3 (STALE) and every other value unknown.
State levelState(long long level, State warn);

// base64Level reads a level sent as the base64 text of its one byte, as older servers send
// byte fields ("AA==" is 0, "Aw==" is 3); nothing for any other text.
std::optional<int> base64Level(std::string_view text);

// readMessage reads one text received from rosbridge: a publish operation on topic whose message
// holds a status array. Statuses without a name are left out; a level of the wrong kind, missing,
// or out of range makes its status unknown, and the first two are also told as a problem. A text
// that is not such an operation, or that holds more than kMaxStatuses statuses, gives no status at
// all.
Message readMessage(std::string_view text, std::string_view topic, State warn);
// This readMessage takes a publish on any of topics.
Message readMessage(std::string_view text, std::span<const std::string> topics, State warn);

}  // namespace velmora::diagnostics
