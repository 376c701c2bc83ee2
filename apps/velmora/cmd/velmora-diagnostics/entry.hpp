#pragma once

namespace velmora::diagnostics {

// entry runs the snapshot writer from its argument vector and returns its exit status: 2 for a
// bad option or an unusable configuration, 0 after a help request and after a stop by signal,
// 0 after -once printed its snapshot and 1 when it was stopped before that.
int entry(int argc, char** argv);

}  // namespace velmora::diagnostics
