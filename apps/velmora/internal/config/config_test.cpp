/*
 * Checks the configuration record in two layers: Validate on records changed in memory, and Load
 * on files written to a temporary directory. Both start from one valid configuration, held twice,
 * as the record from validConfig and as the JSON text from document. The two must describe the
 * same values, because a successful load is compared with the record field by field. Most cases
 * change one thing and state the exact error text, or only its prefix where the decoder words the
 * rest.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "testsupport/temp_dir.hpp"

namespace velmora::config {
namespace {

using testsupport::TempDir;

Config validConfig() {
  Config c;
  c.Identity.SchemaVersion = 1;
  c.Identity.ProtocolVersion = "1.2.0";
  c.Identity.RobotID = "rover-07";
  c.Identity.DisplayName = "Rover 07";
  c.Identity.Model = "rover";
  c.Identity.Capabilities = std::vector<std::string>{"navigation", "telemetry"};
  // The identity's port differs from the top-level one, 9091, so a mix-up of the two equally named
  // keys would show in the comparison.
  c.Identity.RosbridgePort = 9090;
  c.Identity.IsSimulator = false;
  c.ListenAddress = "0.0.0.0";
  c.HTTPPort = 8080;
  c.RosbridgeHost = "127.0.0.1";
  c.RosbridgePort = 9091;
  c.HealthSnapshotPath = "/run/robot/health.json";
  return c;
}

// Cases that break several rules at once pin the order of the checks: identity, listen address,
// HTTP port, rosbridge host, rosbridge port, snapshot path.
TEST(ValidateTest, FirstFailingRuleWins) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
    // Only identity errors are wrapped and so have a cause; for an expected error, empty means
    // that it must have none.
    std::string wantCause;
  };
  // Blank covers more than ASCII: U+3000, the ideographic space, counts too. An address with a
  // blank in front of real text is valid and stays untrimmed, and the snapshot file need not
  // exist.
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, "", ""},
      {"zeroed", [](Config& c) { c = Config{}; }, "identity: schemaVersion must be 1",
       "schemaVersion must be 1"},
      {"identity_before_listen_address",
       [](Config& c) {
         // Resetting the field makes it absent, which is an error, whereas the false set by
         // validConfig is a valid answer.
         c.Identity.IsSimulator.reset();
         c.ListenAddress = " ";
       },
       "identity: isSimulator is required", "isSimulator is required"},
      {"identity_port", [](Config& c) { c.Identity.RosbridgePort = 0; },
       "identity: rosbridgePort must be in 1..65535", "rosbridgePort must be in 1..65535"},
      {"listen_address_blanks", [](Config& c) { c.ListenAddress = " \t\u3000"; },
       "listenAddress must not be empty", ""},
      {"listen_address_padded_kept", [](Config& c) { c.ListenAddress = " 0.0.0.0"; }, "", ""},
      {"http_port_zero", [](Config& c) { c.HTTPPort = 0; }, "httpPort must be in 1..65535", ""},
      {"rosbridge_host_empty", [](Config& c) { c.RosbridgeHost = ""; },
       "rosbridgeHost must not be empty", ""},
      {"top_level_port_zero", [](Config& c) { c.RosbridgePort = 0; },
       "rosbridgePort must be in 1..65535", ""},
      {"snapshot_path_blank", [](Config& c) { c.HealthSnapshotPath = "\n"; },
       "healthSnapshotPath must not be empty", ""},
      {"snapshot_path_missing_file_ok",
       [](Config& c) { c.HealthSnapshotPath = "/nonexistent/health.json"; }, "", ""},
      {"http_port_before_host",
       [](Config& c) {
         c.HTTPPort = 0;
         c.RosbridgeHost = "";
         c.RosbridgePort = 0;
       },
       "httpPort must be in 1..65535", ""},
      {"host_before_port_before_path",
       [](Config& c) {
         c.RosbridgeHost = "";
         c.RosbridgePort = 0;
         c.HealthSnapshotPath = "";
       },
       "rosbridgeHost must not be empty", ""},
      {"port_before_path",
       [](Config& c) {
         c.RosbridgePort = 0;
         c.HealthSnapshotPath = "";
       },
       "rosbridgePort must be in 1..65535", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = validConfig();
    c.change(config);
    // The copy shows that validation neither trims nor fills in anything, whether it succeeds or
    // fails.
    const Config before = config;
    errors::MaybeError err = config.Validate();
    EXPECT_EQ(config, before);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err->text();
      continue;
    }
    // ASSERT leaves the whole test, not just this case, which keeps the lines below from
    // dereferencing an absent error.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.want);
    if (c.wantCause.empty()) {
      EXPECT_EQ(err->cause(), nullptr);
    } else {
      ASSERT_NE(err->cause(), nullptr);
      EXPECT_EQ(err->cause()->text(), c.wantCause);
    }
  }
}

// Cases edit copies of this text by position: insert(1, ...) relies on the opening brace being
// first, and find looks for "9090" and "robotId". If either text went missing, find would return
// npos and replace would throw std::out_of_range.
constexpr char kIdentity[] =
    R"({"schemaVersion":1,"protocolVersion":"1.2.0","robotId":"rover-07",)"
    R"("displayName":"Rover 07","model":"rover","capabilities":["navigation","telemetry"],)"
    R"("rosbridgePort":9090,"isSimulator":false})";

// document builds a configuration file from the valid one, with extra members appended at the
// top level (a later key wins) and the identity replaced when given.
std::string document(const std::string& extra = "", const std::string& identity = kIdentity) {
  // extra needs its own leading comma. The identity is inserted as raw JSON, so a case can pass
  // null or an incomplete object.
  return R"({"identity":)" + identity +
         R"(,"listenAddress":"0.0.0.0","httpPort":8080,"rosbridgeHost":"127.0.0.1",)"
         R"("rosbridgePort":9091,"healthSnapshotPath":"/run/robot/health.json")" +
         extra + "}\n";
}

TEST(LoadTest, Files) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // empty: loads validConfig(), changed by adjust
    // Failing cases pass {} here, which leaves an empty function that would throw when called.
    // That works because adjust runs only when want is empty.
    std::function<void(Config&)> adjust = [](Config&) {};
    // Set for decoding errors, where the test fixes the stage prefix and the presence of a cause
    // but not the decoder's own words.
    bool prefixOnly = false;
  };
  const std::string decode = "decode config: ";
  // Many cases append a key that the document already has, which shows how repeats combine. A null
  // httpPort leaves the earlier 8080 in place, a second identity object changes only the members
  // it names, and null capabilities clear the list, so validation then fails. Keys match in any
  // letter case, but an underscore makes a different key, which is ignored. The 100000 balanced
  // brackets sit under an unknown key, so even skipped values have to respect the decoder's
  // nesting limit.
  const std::vector<Case> cases = {
      {"valid", document(), ""},
      {"valid_surrounded_by_white_space", " \n\t" + document() + "\r\n ", ""},
      {"null_document", "null", "identity: schemaVersion must be 1"},
      {"null_document_padded", " null \n", "identity: schemaVersion must be 1"},
      {"empty_object", "{}", "identity: schemaVersion must be 1"},
      {"identity_missing",
       R"({"listenAddress":"0.0.0.0","httpPort":8080,"rosbridgeHost":"h","rosbridgePort":1,)"
       R"("healthSnapshotPath":"/p"})",
       "identity: schemaVersion must be 1"},
      {"identity_null_keeps_nothing", document(R"(,"identity":null)", "null"),
       "identity: schemaVersion must be 1"},
      {"empty_file", "", decode, {}, true},
      {"only_white_space", " \n\t ", decode, {}, true},
      {"two_objects", document() + document(), decode, {}, true},
      {"trailing_garbage", document() + "x", decode, {}, true},
      {"array_at_top", "[]", decode, {}, true},
      {"string_at_top", R"("config")", decode, {}, true},
      {"invalid_identity_and_blank_listen_address",
       document(R"(,"listenAddress":"  ")", R"({"schemaVersion":2})"),
       "identity: schemaVersion must be 1"},
      {"listen_address_blanks", document(R"(,"listenAddress":"   ")"),
       "listenAddress must not be empty"},
      {"listen_address_leading_blank_kept", document(R"(,"listenAddress":" 10.0.0.1")"), "",
       [](Config& c) { c.ListenAddress = " 10.0.0.1"; }},
      {"http_port_zero", document(R"(,"httpPort":0)"), "httpPort must be in 1..65535"},
      {"http_port_null_keeps_value", document(R"(,"httpPort":null)"), ""},
      {"http_port_max", document(R"(,"httpPort":65535)"), "",
       [](Config& c) { c.HTTPPort = 65535; }},
      {"http_port_70000", document(R"(,"httpPort":70000)"), decode, {}, true},
      {"http_port_negative", document(R"(,"httpPort":-1)"), decode, {}, true},
      {"http_port_fraction", document(R"(,"httpPort":80.5)"), decode, {}, true},
      {"http_port_exponent", document(R"(,"httpPort":8e3)"), decode, {}, true},
      {"http_port_string", document(R"(,"httpPort":"8080")"), decode, {}, true},
      {"listen_address_number", document(R"(,"listenAddress":1)"), decode, {}, true},
      {"identity_port_string",
       document("", R"({"schemaVersion":1,"rosbridgePort":"9090"})"),
       decode,
       {},
       true},
      {"identity_port_zero",
       document("", std::string(kIdentity).replace(std::string(kIdentity).find("9090"), 4, "0")),
       "identity: rosbridgePort must be in 1..65535"},
      {"top_level_port_zero", document(R"(,"rosbridgePort":0)"),
       "rosbridgePort must be in 1..65535"},
      {"key_lower_case", document(R"(,"listenaddress":"10.0.0.2")"), "",
       [](Config& c) { c.ListenAddress = "10.0.0.2"; }},
      {"key_upper_case", document(R"(,"LISTENADDRESS":"10.0.0.3")"), "",
       [](Config& c) { c.ListenAddress = "10.0.0.3"; }},
      {"key_with_underscore_ignored",
       R"({"identity":)" + std::string(kIdentity) +
           R"(,"listen_address":"0.0.0.0","httpPort":8080,"rosbridgeHost":"h",)"
           R"("rosbridgePort":1,"healthSnapshotPath":"/p"})",
       "listenAddress must not be empty"},
      {"unknown_keys_ignored",
       document(R"(,"extra":{"deep":[1,2,{"x":null}]})",
                std::string(kIdentity).insert(1, R"("firmware":"2.1",)")),
       ""},
      {"identity_key_in_capitals",
       document("", std::string(kIdentity).replace(std::string(kIdentity).find("robotId"), 7,
                                                   "ROBOTID")),
       ""},
      {"identity_merged_from_two_members", document(R"(,"identity":{"model":"rover-2"})"), "",
       [](Config& c) { c.Identity.Model = "rover-2"; }},
      {"capabilities_null_clears", document(R"(,"identity":{"capabilities":null})"),
       "identity: capabilities is required and must be an array"},
      {"capability_with_nul", document(R"(,"identity":{"capabilities":["a","b\u0000","c"]})"),
       "identity: capabilities[1] contains a NUL"},
      {"snapshot_path_missing_file_ok",
       document(R"(,"healthSnapshotPath":"/nonexistent/health.json")"), "",
       [](Config& c) { c.HealthSnapshotPath = "/nonexistent/health.json"; }},
      {"raw_nul_in_key", document(std::string(",\"list\0en\":1", 12)), decode, {}, true},
      {"invalid_utf8_text_accepted", document(",\"listenAddress\":\"a\xff\""), "",
       [](Config& c) { c.ListenAddress = "a\uFFFD"; }},
      {"deep_nesting",
       document(R"(,"extra":)" + std::string(100000, '[') + std::string(100000, ']')),
       decode,
       {},
       true},
  };
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The index gives each case a file of its own in the shared directory.
    const std::string path = dir.write("case" + std::to_string(i) + ".json", c.content);
    errors::Result<Config> got = Load(path);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error->text();
      Config want = validConfig();
      // The adjustment goes to the expected record, so a case states only how the loaded result
      // differs from the valid one.
      c.adjust(want);
      EXPECT_EQ(got.value, want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (c.prefixOnly) {
      EXPECT_TRUE(got.error->text().starts_with(c.want)) << got.error->text();
      ASSERT_NE(got.error->cause(), nullptr);
    } else {
      EXPECT_EQ(got.error->text(), c.want);
    }
    // This matters most for validation failures such as http_port_zero, where decoding has already
    // filled the record before the error is found.
    EXPECT_EQ(got.value, Config{});
  }
}

TEST(LoadTest, Paths) {
  TempDir dir;
  const std::string file = dir.write("velmora.json", document());
  const std::string missing = dir.file("missing.json");
  const std::string directory = dir.path();
  struct Case {
    std::string path;
    std::string want;  // empty: loads
    std::string wantCause;
  };
  // A directory can be opened for reading and fails only at the read, so its message says "read"
  // where the others say "open". A path below a regular file gives "not a directory" rather than
  // "no such file". The path with a NUL must be refused whole instead of being cut to /tmp/a; the
  // lengths 8, 44 and 31 keep the NUL and the text behind it in the strings compared.
  const Case cases[] = {
      {file, "", ""},
      {"", "config path must not be empty", ""},
      {" \t\n\u00A0", "config path must not be empty", ""},
      {missing, "read config: open " + missing + ": no such file or directory",
       "open " + missing + ": no such file or directory"},
      {" " + file, "read config: open  " + file + ": no such file or directory",
       "open  " + file + ": no such file or directory"},
      {file + "/x", "read config: open " + file + "/x: not a directory",
       "open " + file + "/x: not a directory"},
      {directory, "read config: read " + directory + ": is a directory",
       "read " + directory + ": is a directory"},
      {std::string("/tmp/a\0b", 8),
       std::string("read config: open /tmp/a\0b: invalid argument", 44),
       std::string("open /tmp/a\0b: invalid argument", 31)},
  };
  for (const Case& c : cases) {
    // PrintToString makes blanks and control characters in the path visible in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.path));
    errors::Result<Config> got = Load(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error->text();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->text(), c.want);
    // The blank-path error is raised by Load itself, so it has no cause, while a failed read keeps
    // the underlying error.
    if (c.wantCause.empty()) {
      EXPECT_EQ(got.error->cause(), nullptr);
    } else {
      ASSERT_NE(got.error->cause(), nullptr);
      EXPECT_EQ(got.error->cause()->text(), c.wantCause);
    }
    EXPECT_EQ(got.value, Config{});
  }
}

TEST(LoadTest, UnreadableFile) {
  // Without this skip the test would fail for root, whom the file mode does not stop.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  TempDir dir;
  const std::string file = dir.write("velmora.json", document());
  // Mode 0 takes the read permission from the owner as well, so the open itself fails.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  errors::Result<Config> got = Load(file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "read config: open " + file + ": permission denied");
}

TEST(LoadTest, EveryTruncationIsADecodingError) {
  TempDir dir;
  const std::string full = document();
  // Every proper prefix of the object, down to nothing, is incomplete JSON.
  const std::size_t end = full.rfind('}');
  // n = 0 is the empty file. The loop ends before the closing brace, because a text that lost only
  // the newline behind it would be complete JSON and would load.
  for (std::size_t n = 0; n < end; ++n) {
    const std::string path = dir.write("cut.json", full.substr(0, n));
    errors::Result<Config> got = Load(path);
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_TRUE(got.error->text().starts_with("decode config: ")) << n << got.error->text();
    EXPECT_EQ(got.value, Config{}) << n;
  }
}

TEST(LoadTest, LargeFileIsReadWhole) {
  TempDir dir;
  // 50 MB of an ignored member ahead of the real ones, so only a whole read finds them.
  const std::string padding(50 * 1024 * 1024, 'x');
  // The opening brace of document() is dropped, so the padding and the real members form one
  // object.
  const std::string path =
      dir.write("large.json", R"({"padding":")" + padding + R"(",)" + document().substr(1));
  errors::Result<Config> got = Load(path);
  // Only the first 200 characters are printed, in case an error text quotes the huge content.
  ASSERT_TRUE(got.ok()) << got.error->text().substr(0, 200);
  EXPECT_EQ(got.value, validConfig());
}

// The input lists the identity's keys in reverse and in odd letter case. The output must have the
// declared spelling and order, so neither may be carried over from the file.
TEST(LoadTest, IdentityKeepsDeclaredKeyOrderWhenWritten) {
  TempDir dir;
  const std::string path = dir.write(
      "v.json", document("", R"({"ISSIMULATOR":true,"rosbridgeport":9090,"Capabilities":[],)"
                             R"("MODEL":"m","displayname":"d","ROBOTID":"r",)"
                             R"("protocolversion":"1.0.0","SchemaVersion":1})"));
  errors::Result<Config> got = Load(path);
  ASSERT_TRUE(got.ok()) << got.error->text();
  std::string out;
  // encode returns an error value that tests false when writing succeeded.
  ASSERT_FALSE(json::encode(out, got.value.Identity));
  EXPECT_EQ(out, R"({"schemaVersion":1,"protocolVersion":"1.0.0","robotId":"r","displayName":"d",)"
                 R"("model":"m","capabilities":[],"rosbridgePort":9090,"isSimulator":true})");
}

}  // namespace
}  // namespace velmora::config
