#pragma once

namespace velmora {

// entry runs the agent process from its argument vector and returns the exit status: 2 for a bad
// option or an unusable configuration, 0 after a help request.
int entry(int argc, char** argv);

}  // namespace velmora
