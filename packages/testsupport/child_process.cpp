#include "testsupport/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace testsupport {

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& argv0, bool closeStdout, bool stdoutClosedAtStart,
                           bool stdoutFull, const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
  // by dup2 below.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  if (stdoutFull) {
    // Filled through a non-blocking moment of the test's own end, before the child shares it.
    const int flags = ::fcntl(outPipe[1], F_GETFL);
    ::fcntl(outPipe[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '#');
    // Ends when a write fails because the pipe is full: at a capacity of 65536 bytes, 16 chunks
    // fit and the 17th fails. The filler comes first in the collected output.
    while (::write(outPipe[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(outPipe[1], F_SETFL, flags);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutClosedAtStart) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  // The test runner may ignore or block signals; the child must start as a shell would start it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  // Ignored signals stay ignored across exec, so they are reset explicitly.
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  // Without these flags posix_spawn disregards both signal sets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // A cross-built test runs the binary through its own emulator (qemu-user), whose -0 keeps
  // argv[0] exactly as given: the usage text names it.
  const char* emulator = std::getenv("CROSSCOMPILING_EMULATOR");
  std::string program = binary;
  std::vector<char*> argv;
  // An empty variable counts as unset. With an emulator the child's arguments become: emulator,
  // -0, argv0, binary, then args.
  if (emulator != nullptr && *emulator != '\0') {
    program = emulator;
    for (const char* a : {emulator, "-0", argv0.c_str(), binary.c_str()}) {
      // The vector borrows the strings' storage, which must stay unchanged until posix_spawn
      // returns.
      argv.push_back(const_cast<char*>(a));
    }
  } else {
    argv.push_back(const_cast<char*>(argv0.c_str()));
  }
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char tz[] = "TZ=UTC";
  std::vector<char*> envp{tz};
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Returns the error number itself instead of setting errno. The program path is used as given,
  // with no PATH search.
  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now; a copy left open would keep the read ends from
  // reaching end of file.
  fds_[0] = outPipe[0];
  fds_[1] = errPipe[0];
  if (closeStdout) {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  if (spawned != 0) {
    // pid_ is unspecified after a failed spawn, so it is reset for started().
    pid_ = -1;
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ADD_FAILURE() << "posix_spawn: " << spawned;
  }
}

ChildProcess::~ChildProcess() {
  if (started() && !reaped_) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child so that no zombie stays behind.
    reap();
  }
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::signal(int sig) {
  if (started() && !reaped_) ::kill(pid_, sig);
}

// Serves both pipes together, so a child cannot block on one while the other is being read. stop()
// is tested first, so output collected earlier can satisfy it without a read.
template <class Stop>
void ChildProcess::pump(std::chrono::steady_clock::time_point deadline, Stop stop) {
  std::string* sinks[2] = {&outcome_.out, &outcome_.err};
  while (!stop() && (fds_[0] >= 0 || fds_[1] >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left rounds to 0 and ends the loop; a negative value would
    // make poll wait without limit.
    if (left.count() <= 0) return;
    // poll skips a descriptor of -1, so a closed pipe needs no special case.
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      // revents can also report a hang-up or error; read then drains what is left before it
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
  }
}

namespace {

bool holdsTimes(const std::string& out, std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
    if (++seen >= count) return true;
  }
  return count == 0;
}

}  // namespace

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit,
                                 std::size_t count) {
  const auto found = [&] { return holdsTimes(outcome_.out, text, count); };
  pump(std::chrono::steady_clock::now() + limit, found);
  return found();
}

bool ChildProcess::waitForError(std::string_view text, std::chrono::milliseconds limit,
                                std::size_t count) {
  const auto found = [&] { return holdsTimes(outcome_.err, text, count); };
  pump(std::chrono::steady_clock::now() + limit, found);
  return found();
}

Outcome ChildProcess::wait(std::chrono::milliseconds limit) {
  if (!started()) return outcome_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pump(deadline, [] { return false; });
  // A pipe still open means that the child, or a process that inherited the pipe, did not finish
  // in time.
  if (fds_[0] >= 0 || fds_[1] >= 0) {
    outcome_.timedOut = true;
    ::kill(pid_, SIGKILL);
  } else {
    // Both pipes are closed; the child may still be ending (it closed its standard output first).
    // Wait for it within what is left of the limit.
    if (pollExit(deadline)) return outcome_;
  }
  // Reached after a kill or a failed waitpid. Death by SIGKILL gives status 128 + 9 = 137.
  reap();
  return outcome_;
}

Outcome ChildProcess::waitExit(std::chrono::milliseconds limit) {
  if (!started() || reaped_) return outcome_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (pollExit(deadline)) return outcome_;
  reap();
  return outcome_;
}

bool ChildProcess::pollExit(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int wstatus = 0;
    const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Exit code 3 stays 3; an end by SIGTERM (15) becomes 143.
      outcome_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      return true;
    }
    if (done < 0 && errno != EINTR) return false;
    // Tested after waitpid, so even a zero limit notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome_.timedOut = true;
      ::kill(pid_, SIGKILL);
      // The killed child is not yet collected; the caller must call reap().
      return false;
    }
    ::usleep(2000);
  }
}

void ChildProcess::reap() {
  int wstatus = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  // Set even if waitpid failed, so the destructor does not wait again; status then keeps its
  // earlier value.
  reaped_ = true;
  if (done == pid_) {
    outcome_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
}

std::size_t fillPipe(pid_t pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // Opening through /proc gives a separate file description, so O_NONBLOCK does not affect the
  // child's own writes.
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return 0;
  const std::string chunk(4096, '#');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(own, chunk.data(), chunk.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  ::close(own);
  return filled;
}

Outcome run(const std::string& binary, const std::vector<std::string>& args,
            const std::string& argv0, std::chrono::milliseconds limit) {
  ChildProcess child(binary, args, argv0);
  return child.wait(limit);
}

}  // namespace testsupport
