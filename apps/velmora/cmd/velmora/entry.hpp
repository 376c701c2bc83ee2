#pragma once

namespace velmora {

// entry runs the agent process from its argument vector. It returns the exit status only when the
// agent does not start: 2 for a bad option or an unusable configuration, 0 after a help request;
// otherwise the agent serves and ends the process itself.
int entry(int argc, char** argv);

}  // namespace velmora
