// Runs the built binary as a child process and checks what it writes and how it exits.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent_binary.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::Outcome;
using testsupport::TempDir;

// Tests the program's command line and configuration errors from outside: a test hands arguments
// to run, then compares exit status, standard error and standard output with text built by the
// helpers here. Command-line mistakes are expected as plain text plus usage on standard error,
// configuration failures as one JSON log line on standard output, both with status 2. config
// assembles documents around kIdentity, and errorLine takes its error part from exactly or
// startingWith. Files sit in a TempDir that must outlive the runs reading them.
constexpr char kDefaultPath[] = "/etc/quorvane/velmora.json";
constexpr auto kTimeLimit = std::chrono::seconds(60);

// run starts the binary with argv0 and args and collects its output until it exits.
Outcome run(const std::vector<std::string>& args, const std::string& argv0 = kBinary) {
  // kBinary is passed as the program whatever argv0 holds, so a test can change the name the child
  // sees without needing a file of that name.
  return testsupport::run(kBinary, args, argv0, kTimeLimit);
}

std::string usage(const std::string& argv0 = kBinary) {
  // Compared byte for byte, including the four spaces and the tab. The default path is spelled out
  // here, so a change to kDefaultPath must be made in this text too.
  return "Usage of " + argv0 +
         ":\n  -config string\n    \tpath to the velmora JSON configuration (default "
         "\"/etc/quorvane/velmora.json\")\n";
}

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
  Outcome r = run({"-h"}, "./my velmora");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, usage("./my velmora"));
}

// errorLine matches the whole of standard output: one ERROR line in UTC whose "error" is the
// given regular expression and whose "path" is the given text.
std::string errorLine(const std::string& errorPattern, const std::string& path) {
  // Both arguments land inside JSON strings, so they must describe the escaped text: a quote in a
  // path arrives as \" and a newline as \n. Only path is quoted here; errorPattern goes in as a
  // raw expression.
  return R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","level":"ERROR",)"
         R"("msg":"failed to load velmora configuration","error":")" +
         errorPattern + R"(","path":")" + RE2::QuoteMeta(path) + "\"\\}\n";
}

std::string exactly(const std::string& text) { return RE2::QuoteMeta(text); }
std::string startingWith(const std::string& prefix) {
  // The tail accepts plain characters or backslash pairs, so it can run past an escaped quote but
  // stops at the one closing the JSON string. It cannot swallow the "path" member that follows.
  return RE2::QuoteMeta(prefix) + R"((?:[^"\\\n]|\\.)*)";
}

constexpr char kIdentity[] =
    R"({"schemaVersion":1,"protocolVersion":"1.2.0","robotId":"r1","displayName":"R 1",)"
    R"("model":"m","capabilities":[],"rosbridgePort":9090,"isSimulator":false})";

std::string config(const std::string& extra) {
  // extra goes in after the last member, so it must be empty or begin with a comma. Naming a
  // member again there yields a duplicate key, placed after the first.
  return R"({"identity":)" + std::string(kIdentity) +
         R"(,"listenAddress":"127.0.0.1","httpPort":8080,"rosbridgeHost":"127.0.0.1",)"
         R"("rosbridgePort":9090,"healthSnapshotPath":"/nonexistent/h.json")" +
         extra + "}";
}

TEST(VelmoraE2ETest, ConfigurationThatCannotBeLoaded) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.json";
  // httpPort appears twice here, 8080 and then 0. The range error expected for this file shows
  // that the later value counts.
  const std::string invalid = dir.write("invalid.json", config(R"(,"httpPort":0)"));

  // The fixed seed gives the same 4096 bytes on every run, so a failure can be repeated.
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
  // leading_blank_kept points at a file that exists without the blank, so trimming the argument
  // would give the port error instead of a failed open. nested_arrays opens 100000 levels and
  // expects an ordinary decode error, not a crash of the child.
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
    // Flag errors also exit with 2, so the empty standard error is what tells a failed load from a
    // rejected command line.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(RE2::FullMatch(r.out, errorLine(c.errorPattern, c.path))) << r.out;
  }
}

TEST(VelmoraE2ETest, ParsingStopsBeforeTheOption) {
  // The runs below expect the default file to be absent; where it exists, the open error they look
  // for would not appear.
  if (fs::exists(kDefaultPath)) GTEST_SKIP() << kDefaultPath << " exists on this machine";
  TempDir dir;
  const std::string file = dir.write("v.json", config(""));
  // No option takes effect in these lists: a plain word or "--" ends parsing, so the -config after
  // it is ignored and the error names the default path, not v.json.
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
  // substr(1) drops the opening brace of body, so its members continue the object that the padding
  // began.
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
