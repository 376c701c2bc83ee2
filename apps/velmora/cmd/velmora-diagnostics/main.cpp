#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "entry.hpp"

namespace {

// A descriptor 0, 1 or 2 that was closed at start would be handed to the next file the agent
// opens, and log lines would land there, or a snapshot over them; /dev/null holds the place
// instead.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // Before anything else: a reader of standard output or a client that goes away must cost a
  // failed write, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  return velmora::diagnostics::entry(argc, argv);
}
