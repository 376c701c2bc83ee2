#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/state.hpp"

namespace velmora::diagnostics {

// kMaxNameBytes bounds a status name as kept, and with it a component named after a status: a
// longer name is cut (see boundedName), so that no publisher can make one entry of the board or of
// the snapshot file large.
inline constexpr std::size_t kMaxNameBytes = 256;
// kMaxStatusMessageBytes bounds the message text kept of a status, which only log lines show.
inline constexpr std::size_t kMaxStatusMessageBytes = 200;

// Status is one entry of a received status array, as far as the mapping needs it.
struct Status {
  std::string name;  // valid UTF-8 (each bad byte replaced by U+FFFD), at most kMaxNameBytes
  State state;
  std::string message = {};  // valid UTF-8, at most kMaxStatusMessageBytes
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

// kMaxStatuses bounds one message: far above any robot's array. What the board keeps of all
// messages together has bounds of its own (board.hpp).
inline constexpr std::size_t kMaxStatuses = 4096;

// cutText shortens valid UTF-8 text to at most max bytes, at a character boundary.
std::string cutText(std::string text, std::size_t max);

// boundedName is a received name as kept: made valid UTF-8 (each bad byte replaced by U+FFFD) and,
// when that is longer than kMaxNameBytes, cut to its first bytes followed by "…#" and eight
// hexadecimal digits of a hash of the whole name: visibly cut, and two long names that share their
// start still stay apart.
std::string boundedName(std::string_view name);

// levelState maps a diagnostic level to a state: 0 (OK) ready, 1 (WARN) warn, 2 (ERROR) offline,
// 3 (STALE) and every other value unknown.
State levelState(long long level, State warn);

// base64Level reads a level given as the base64 text of its one byte ("AA==" is 0, "Aw==" is
// 3); nothing for any other text. Servers send the level as an integer (those that could not
// convert a byte sent no message at all); the text form is taken all the same.
std::optional<int> base64Level(std::string_view text);

// readMessage reads one text received from rosbridge: a publish operation on topic whose message
// holds a status array. Names and messages are made valid UTF-8 and bounded (boundedName,
// cutText); a message that is missing or not a text is empty. Statuses without a name are left out;
// a level of the wrong kind, missing, or out of range makes its status unknown, and the first two
// are also told as a problem. A text that is not such an operation, or that holds more than
// kMaxStatuses statuses, gives no status at all.
Message readMessage(std::string_view text, std::string_view topic, State warn);
// This readMessage takes a publish on any of topics.
Message readMessage(std::string_view text, std::span<const std::string> topics, State warn);

}  // namespace velmora::diagnostics
