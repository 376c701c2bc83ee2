// Runs the built binary as a child process and checks what it writes and how it exits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// VELMORA_BINARY is set by the build and must expand to a string literal, because it initialises a
// char array.
constexpr char kBinary[] = VELMORA_BINARY;
constexpr char kDefaultPath[] = "/etc/quorvane/velmora.json";
constexpr auto kTimeLimit = std::chrono::seconds(60);

struct Outcome {
  // The value -1 survives only when the child could not be started, so it never equals an expected
  // exit status.
  int status = -1;  // exit status, or 128 plus the signal that ended the process
  std::string out;
  std::string err;
  bool timedOut = false;
};

// run starts the binary with argv0 and args, TZ=UTC and nothing else in its environment, and
// collects its standard output and error until it exits or the time limit passes.
Outcome run(const std::vector<std::string>& args, const std::string& argv0 = kBinary) {
  Outcome result;
  int outPipe[2], errPipe[2];
  // The descriptors close on exec, but the copies that adddup2 makes on 1 and 2 do not carry that
  // flag. The child therefore keeps its three standard descriptors and none of the pipe ends
  // themselves.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  // The pointers borrow from args and argv0, which outlive the spawn call. The trailing null is
  // what ends the list for the child.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char tz[] = "TZ=UTC";
  char* envp[] = {tz, nullptr};

  pid_t pid = -1;
  // kBinary is the file executed whatever argv0 says, so a test may pass an argv0 that names no
  // file.
  const int spawned = ::posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), envp);
  // The write ends closed next must go before the loop below: while the parent holds one open,
  // read never returns 0 and each run would last until the deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns its error number instead of setting errno. Leaving here also keeps the pid
  // of -1 away from waitpid, where it would mean any child.
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ADD_FAILURE() << "posix_spawn: " << spawned;
    return result;
  }

  // One deadline covers all rounds, so a child that keeps trickling output cannot extend its time.
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are watched together. Draining one to its end first could hang: a child blocked on
  // the other, full pipe would never finish.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than one millisecond left already counts as expired.
    // The break leads to the shared cleanup, which closes the pipes and reaps the killed child.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup also sets revents, so the read still happens: it first returns what is left in
      // the pipe and then 0 for the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // A negative descriptor makes poll skip this slot and tells the cleanup after the loop
        // that it is already closed.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Descriptors are still open here only when the loop was left early, by the time limit or a
  // failed poll.
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An exit with code 2 gives 2, while a child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

std::string usage(const std::string& argv0 = kBinary) {
  // The text follows the layout of Go's flag package, including the four blanks and tab before the
  // description, and is compared byte for byte.
  return "Usage of " + argv0 +
         ":\n  -config string\n    \tpath to the velmora JSON configuration (default "
         "\"/etc/quorvane/velmora.json\")\n";
}

// TempDir is a fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-e2e-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern holds the real name afterwards
    // and is stored only then.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  std::string write(const std::string& name, const std::string& content) const {
    const fs::path p = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a child opens the file. Strings are written by length, which keeps NUL bytes in the content.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

// Asking for help exits with 0 and a wrong flag with 2, but both print the usage to standard error
// and leave standard output empty. For -x=1 the message names only -x, the part before the equals
// sign, while a bad syntax such as three dashes is quoted back whole.
TEST(VelmoraE2ETest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage()},
      {{"-help"}, 0, usage()},
      {{"--help"}, 0, usage()},
      {{"-config"}, 2, "flag needs an argument: -config\n" + usage()},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n" + usage()},
      {{"-x=1"}, 2, "flag provided but not defined: -x\n" + usage()},
      {{"---config=/a"}, 2, "bad flag syntax: ---config=/a\n" + usage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(VelmoraE2ETest, UsageNamesArgumentZeroAsGiven) {
  // The odd name with a blank shows that the usage repeats argument zero unchanged rather than the
  // path of the executable.
  Outcome r = run({"-h"}, "./my velmora");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, usage("./my velmora"));
}

// errorLine matches the whole of standard output: one ERROR line in UTC whose "error" is the
// given regular expression and whose "path" is the given text.
std::string errorLine(const std::string& errorPattern, const std::string& path) {
  // errorPattern goes in as a regular expression, but path is quoted, so callers must give path as
  // it stands inside the JSON string, with its escapes.
  return R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","level":"ERROR",)"
         R"("msg":"failed to load velmora configuration","error":")" +
         errorPattern + R"(","path":")" + RE2::QuoteMeta(path) + "\"\\}\n";
}

std::string exactly(const std::string& text) { return RE2::QuoteMeta(text); }
std::string startingWith(const std::string& prefix) {
  // The tail takes plain characters or a backslash with the character after it. It can pass an
  // escaped quote but not the closing one, so the match stays inside the "error" value.
  return RE2::QuoteMeta(prefix) + R"((?:[^"\\\n]|\\.)*)";
}

constexpr char kIdentity[] =
    R"({"schemaVersion":1,"protocolVersion":"1.2.0","robotId":"r1","displayName":"R 1",)"
    R"("model":"m","capabilities":[],"rosbridgePort":9090,"isSimulator":false})";

std::string config(const std::string& extra) {
  // extra must start with a comma, and it comes last so that its keys override earlier ones: with
  // ,"httpPort":0 the port appears as 8080 and then as 0, and 0 counts.
  return R"({"identity":)" + std::string(kIdentity) +
         R"(,"listenAddress":"127.0.0.1","httpPort":8080,"rosbridgeHost":"127.0.0.1",)"
         R"("rosbridgePort":9090,"healthSnapshotPath":"/nonexistent/h.json")" +
         extra + "}";
}

TEST(VelmoraE2ETest, ConfigurationThatCannotBeLoaded) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.json";
  const std::string invalid = dir.write("invalid.json", config(R"(,"httpPort":0)"));

  // The fixed seed yields the same 4096 bytes on each run, so a failure can be repeated.
  std::mt19937 rng(20240506);
  std::string random(4096, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const std::string whole = config("");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string errorPattern;
    std::string path;
  };
  // The blank in " " + invalid makes a relative path that does not exist, hence the two blanks
  // after "open". In the quoted path the quote and newline appear escaped while the angle brackets
  // stay as they are. The explicit length of the NUL case carries the text past the point where a
  // C string would end.
  const std::vector<Case> cases = {
      {"missing_file",
       {"-config", missing},
       exactly("read config: open " + missing + ": no such file or directory"),
       missing},
      {"directory",
       {"-config=" + dir.path()},
       exactly("read config: read " + dir.path() + ": is a directory"),
       dir.path()},
      {"empty_path", {"-config="}, exactly("config path must not be empty"), ""},
      {"leading_blank_kept",
       {"--config", " " + invalid},
       exactly("read config: open  " + invalid + ": no such file or directory"),
       " " + invalid},
      {"last_value_wins",
       {"-config", missing, "--config=" + invalid},
       exactly("httpPort must be in 1..65535"),
       invalid},
      {"quote_newline_and_angle_in_path",
       {"-config", dir.path() + "/a\"b\n<c>"},
       startingWith("read config: open " + dir.path() + "/a\\\"b\\n<c>: no such file"),
       dir.path() + "/a\\\"b\\n<c>"},
      {"random_bytes",
       {"-config", dir.write("random.json", random)},
       startingWith("decode config: "),
       dir.path() + "/random.json"},
      {"truncated",
       {"-config", dir.write("cut.json", whole.substr(0, whole.size() / 2))},
       startingWith("decode config: "),
       dir.path() + "/cut.json"},
      {"nested_arrays",
       {"-config", dir.write("deep.json", std::string(100000, '[') + std::string(100000, ']'))},
       startingWith("decode config: "),
       dir.path() + "/deep.json"},
      {"nul_in_key",
       {"-config", dir.write("nul.json", std::string("{\"listen\0Address\":\"x\"}", 23))},
       startingWith("decode config: "),
       dir.path() + "/nul.json"},
      {"identity_invalid",
       {"-config", dir.write("identity.json", R"({"identity":{"schemaVersion":1}})")},
       exactly("identity: protocolVersion must be semantic version major 1"),
       dir.path() + "/identity.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 2);
    // Unlike a flag error, a load failure is reported as a log line on standard output, with
    // standard error empty.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(RE2::FullMatch(r.out, errorLine(c.errorPattern, c.path))) << r.out;
  }
}

TEST(VelmoraE2ETest, ParsingStopsBeforeTheOption) {
  // Each argument list here falls back to the default path, so the expected error needs that file
  // to be absent.
  if (fs::exists(kDefaultPath)) GTEST_SKIP() << kDefaultPath << " exists on this machine";
  TempDir dir;
  const std::string file = dir.write("v.json", config(""));
  // A plain word or "--" ends the flags, so the -config behind it is not read. The file it names
  // is valid; had it been used, the expected open error could not appear.
  const std::vector<std::string> argLists[] = {
      {}, {"extra", "-config", file}, {"--", "-config", file}};
  for (const auto& args : argLists) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        RE2::FullMatch(r.out, errorLine(exactly(std::string("read config: open ") + kDefaultPath +
                                                ": no such file or directory"),
                                        kDefaultPath)))
        << r.out;
  }
}

TEST(VelmoraE2ETest, LargeConfigurationIsReadWhole) {
  TempDir dir;
  // 50 MB of an ignored member first; the port rule behind it fails only once all is decoded.
  const std::string body = config(R"(,"httpPort":0)");
  // substr(1) drops the opening brace of body, so the padding becomes the first member of the same
  // object.
  const std::string path =
      dir.write("large.json",
                R"({"padding":")" + std::string(50 * 1024 * 1024, 'x') + "\"," + body.substr(1));
  Outcome r = run({"-config", path});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(RE2::FullMatch(r.out, errorLine(exactly("httpPort must be in 1..65535"), path)))
      << r.out.substr(0, 300);
}

}  // namespace
