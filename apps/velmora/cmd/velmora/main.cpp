#include <signal.h>

#include "entry.hpp"

int main(int argc, char** argv) {
  // Before anything else: a reader of standard output or a client that goes away must cost a
  // failed write, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  return velmora::entry(argc, argv);
}
