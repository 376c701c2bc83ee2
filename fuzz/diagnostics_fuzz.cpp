// Reads arbitrary bytes as one text received from rosbridge and puts what it gave on a board: the
// snapshot made from it must be one that the agent's reader takes, with the same states.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "diagnostics/board.hpp"
#include "diagnostics/message.hpp"
#include "diagnostics/settings.hpp"
#include "diagnostics/snapshot_file.hpp"
#include "health/snapshot.hpp"

namespace {

using namespace velmora::diagnostics;

// Built on the first call and shared by every later input, so the two patterns are compiled once
// per process rather than once per input.
const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    out.rules.push_back({"controller", std::make_shared<const re2::RE2>("^motor_driver: ")});
    out.rules.push_back({"sensors", std::make_shared<const re2::RE2>("(?i)lidar|camera")});
    out.warn = State::offline;
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The warn state given here comes from the same settings the board is built with below, so both
  // work from one configuration.
  const Message message = readMessage(input, "/diagnostics", settings().warn);
  if (!message.publish && !message.statuses.empty()) {
    std::fprintf(stderr, "statuses from a text that is no publish\n");
    std::abort();
  }
  if (message.statuses.size() > kMaxStatuses) {
    std::fprintf(stderr, "more statuses than a message may hold\n");
    std::abort();
  }
  // A new board for each input keeps states heard from one text out of the next, so a failure
  // depends on its own input alone.
  Board board(settings());
  // One time point serves both hear and states, so no time passes between them however slow the
  // run is.
  const auto now = Board::Clock::now();
  board.hear(message.statuses, now);
  const auto states = board.states(now);
  // The timestamp is fixed rather than read from the clock, so it cannot vary between runs of the
  // same input.
  const std::string file = encodeSnapshot(states, walltime::Time::fromUnix(1798764289, 538814067));
  auto read = velmora::health::decodeSnapshot(file);
  // The order matters: Components is dereferenced only after the read succeeded and it is known to
  // be present. Missing Components fail even when states is empty, and are reported as "other
  // states".
  if (!read.ok() || !read.value.Components || *read.value.Components != states) {
    std::fprintf(stderr, "the agent does not read the snapshot back: %s\n%s",
                 read.ok() ? "other states" : read.error->text().c_str(), file.c_str());
    std::abort();
  }
  return 0;
}
