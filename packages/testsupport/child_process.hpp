#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Outcome is how a child process ended and what it wrote.
struct Outcome {
  int status = -1;  // exit status, or 128 plus the signal that ended the process
  std::string out;
  std::string err;
  bool timedOut = false;  // the process was killed because it did not end in time
};

// ChildProcess runs a binary (through $CROSSCOMPILING_EMULATOR when that is set) with TZ=UTC and
// the given entries as its whole environment, standard input from /dev/null and standard output
// and error on pipes; signal dispositions start at their defaults. A child still running when the
// object goes is killed by its PID and reaped.
class ChildProcess {
 public:
  // With closeStdout the read end of the output pipe is closed at once, so that every write of
  // the child to its standard output fails.
  // With stdoutClosedAtStart the child starts with no standard output descriptor at all.
  // With stdoutFull the output pipe is filled before the child starts, so that its first write to
  // standard output waits until the test reads.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::string& argv0, bool closeStdout = false, bool stdoutClosedAtStart = false,
               bool stdoutFull = false, const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // signal sends sig to the child unless it has been reaped already.
  void signal(int sig);
  // waitForOutput collects output until standard output holds text (count times, with count),
  // the child closes its pipes, or the time limit passes; it reports whether the text is there.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit, std::size_t count = 1);
  // waitForError is waitForOutput for standard error.
  bool waitForError(std::string_view text, std::chrono::milliseconds limit, std::size_t count = 1);
  // wait collects output until the child ends, killing it once the time limit passes.
  Outcome wait(std::chrono::milliseconds limit);
  // waitExit waits for the child to end without reading its pipes, so that a pipe the test keeps
  // full stays full, killing it once the time limit passes; the output is not collected.
  Outcome waitExit(std::chrono::milliseconds limit);
  // out is the standard output collected so far.
  const std::string& out() const { return outcome_.out; }
  const std::string& err() const { return outcome_.err; }

 private:
  // pump reads what the pipes hold until stop() holds, both pipes are closed, or deadline.
  template <class Stop>
  void pump(std::chrono::steady_clock::time_point deadline, Stop stop);
  void reap();
  // pollExit waits for the child to end until deadline, then kills it; true once it is reaped.
  bool pollExit(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int fds_[2] = {-1, -1};  // read ends of standard output and error
  Outcome outcome_;
};

// fillPipe writes to the pipe that descriptor fd of process pid writes to, through a description
// of its own, until the pipe holds no more; it returns how many bytes that took (0 on failure).
std::size_t fillPipe(pid_t pid, int fd);

// run starts the binary with args, collects its output until it exits or the time limit passes.
Outcome run(const std::string& binary, const std::vector<std::string>& args,
            const std::string& argv0, std::chrono::milliseconds limit);

}  // namespace testsupport
