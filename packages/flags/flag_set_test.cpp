/*
 * Checks option parsing and the help text through tables of cases, with a few single tests beside
 * them. Parsing cases start from a new FlagSet with one text option, to which the switch cases add
 * a switch, and compare the outcome, its message and the values left behind. Usage cases register
 * their own options and compare the whole text, so a change of one space or tab fails them.
 */
#include "flags/flag_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flags {
namespace {

constexpr char kDefault[] = "/etc/quorvane/velmora.json";

// Builds a new set on each call, since parse leaves its values in the set and a shared one would
// carry them into the next case.
FlagSet configFlags() {
  FlagSet fs("/usr/bin/velmora");
  fs.addString("config", kDefault, "path to the velmora JSON configuration");
  return fs;
}

TEST(FlagSetTest, Parse) {
  using K = Outcome::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string message;
    // This is checked for help and error outcomes too: "-config /tmp/a.json -h -bogus" stores the
    // path, then stops at "-h", so the path stays and "-bogus" is not reached.
    std::string config;  // value after parsing
  };
  // Names are cut at "=" before the lookup, so "--h=1" asks for help and the message for "-x=1"
  // names only x. At most two dashes are removed: "---config" leaves "-config", which is bad
  // syntax. Messages show one dash however many were typed.
  const Case cases[] = {
      {{}, K::parsed, "", kDefault},
      {{"-config=/tmp/a.json"}, K::parsed, "", "/tmp/a.json"},
      {{"-config", "/tmp/a.json"}, K::parsed, "", "/tmp/a.json"},
      {{"--config=/tmp/a.json"}, K::parsed, "", "/tmp/a.json"},
      {{"--config", "/tmp/a.json"}, K::parsed, "", "/tmp/a.json"},
      {{"-config", "/tmp/a.json", "-config", "/tmp/b.json"}, K::parsed, "", "/tmp/b.json"},
      {{"-config=/tmp/a.json", "--config", "/tmp/b.json"}, K::parsed, "", "/tmp/b.json"},
      // The next argument is the value whatever it holds.
      {{"-config", "-verbose"}, K::parsed, "", "-verbose"},
      {{"-config", "--"}, K::parsed, "", "--"},
      {{"-config", ""}, K::parsed, "", ""},
      {{"-config="}, K::parsed, "", ""},
      {{"-config= /tmp/a.json"}, K::parsed, "", " /tmp/a.json"},
      {{"-config=a=b"}, K::parsed, "", "a=b"},
      // Parsing stops at a non-option, a lone dash, or after "--"; the rest is ignored.
      {{"extra", "-config", "/tmp/a.json"}, K::parsed, "", kDefault},
      {{"--", "-config", "/tmp/a.json"}, K::parsed, "", kDefault},
      {{"-", "-config", "/tmp/a.json"}, K::parsed, "", kDefault},
      {{"", "-config", "/tmp/a.json"}, K::parsed, "", kDefault},
      {{"-config", "/tmp/a.json", "extra", "-bogus"}, K::parsed, "", "/tmp/a.json"},
      {{"-config", "/tmp/a.json", "--", "-bogus"}, K::parsed, "", "/tmp/a.json"},
      // Help, with one or two dashes, with or without a value.
      {{"-h"}, K::help, "", kDefault},
      {{"-help"}, K::help, "", kDefault},
      {{"--help"}, K::help, "", kDefault},
      {{"--h=1"}, K::help, "", kDefault},
      {{"-help=false"}, K::help, "", kDefault},
      {{"-config", "/tmp/a.json", "-h", "-bogus"}, K::help, "", "/tmp/a.json"},
      // Errors.
      {{"-config"}, K::error, "flag needs an argument: -config", kDefault},
      {{"--config"}, K::error, "flag needs an argument: -config", kDefault},
      {{"-verbose"}, K::error, "flag provided but not defined: -verbose", kDefault},
      {{"-x=1"}, K::error, "flag provided but not defined: -x", kDefault},
      {{"--Config=/a"}, K::error, "flag provided but not defined: -Config", kDefault},
      {{"-bogus", "-h"}, K::error, "flag provided but not defined: -bogus", kDefault},
      {{"---config"}, K::error, "bad flag syntax: ---config", kDefault},
      {{"-=x"}, K::error, "bad flag syntax: -=x", kDefault},
      {{"--=x"}, K::error, "bad flag syntax: --=x", kDefault},
      {{"-="}, K::error, "bad flag syntax: -=", kDefault},
      {{"---"}, K::error, "bad flag syntax: ---", kDefault},
  };
  for (const Case& c : cases) {
    // The arguments are added to a failure's output, which tells the rows of the table apart.
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet fs = configFlags();
    Outcome got = fs.parse(c.args);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(fs.value("config"), c.config);
  }
}

TEST(FlagSetTest, Usage) {
  struct Case {
    std::string program;
    // Each inner list needs all three strings, because the loop below reads o[0] to o[2] without a
    // check.
    std::vector<std::vector<std::string>> options;  // name, default, usage
    std::string want;
  };
  // The text of an option stands on its own line after four spaces and a tab. In the last case the
  // default holds two quotes, and each comes out as a backslash and a quote inside the outer pair.
  const Case cases[] = {
      {"/usr/bin/velmora",
       {{"config", kDefault, "path to the velmora JSON configuration"}},
       "Usage of /usr/bin/velmora:\n"
       "  -config string\n"
       "    \tpath to the velmora JSON configuration (default \"/etc/quorvane/velmora.json\")\n"},
      {"./velmora", {}, "Usage of ./velmora:\n"},
      {"", {}, "Usage:\n"},
      // Options come sorted by name; an empty default is not shown; quotes in it are escaped.
      {"p",
       {{"zeta", "", "last"}, {"alpha", "say \"hi\"", "first"}},
       "Usage of p:\n"
       "  -alpha string\n"
       "    \tfirst (default \"say \\\"hi\\\"\")\n"
       "  -zeta string\n"
       "    \tlast\n"},
  };
  for (const Case& c : cases) {
    FlagSet fs(c.program);
    for (const auto& o : c.options) fs.addString(o[0], o[1], o[2]);
    EXPECT_EQ(fs.usage(), c.want);
  }
}

// An option set to "" reads the same as an unknown one, so value alone cannot tell them apart.
TEST(FlagSetTest, UnknownNameHasNoValue) {
  FlagSet fs = configFlags();
  EXPECT_EQ(fs.value("missing"), "");
}

// Looks at both value and usage, because the second registration has to replace the current value
// as well as the default and the usage text.
TEST(FlagSetTest, RegisteringAgainReplaces) {
  FlagSet fs("p");
  fs.addString("config", "/a", "old");
  fs.addString("config", "/b", "new");
  EXPECT_EQ(fs.value("config"), "/b");
  EXPECT_EQ(fs.usage(), "Usage of p:\n  -config string\n    \tnew (default \"/b\")\n");
}

}  // namespace
}  // namespace flags

namespace flags {
namespace {

TEST(FlagSetTest, Switch) {
  using K = Outcome::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string message;
    // This is read through isSet after parsing. It is false in the error cases because a spelling
    // that is refused is not stored, which leaves the switch at its initial "false".
    bool once;
    std::string config;
  };
  // With "-once=TRUE" and then "-once=f" the value goes from "true" to "false", so the last one
  // wins. "-once=" has a value, the empty one, and is refused, unlike a bare "-once".
  const Case cases[] = {
      {{}, K::parsed, "", false, kDefault},
      {{"-once"}, K::parsed, "", true, kDefault},
      {{"--once", "-config", "/a"}, K::parsed, "", true, "/a"},
      {{"-config", "/a", "-once=false"}, K::parsed, "", false, "/a"},
      {{"-once=1"}, K::parsed, "", true, kDefault},
      {{"-once=TRUE", "-once=f"}, K::parsed, "", false, kDefault},
      // A switch never takes the next argument, so parsing stops there.
      {{"-once", "false", "-config", "/a"}, K::parsed, "", true, kDefault},
      {{"-once=yes"},
       K::error,
       "invalid boolean value \"yes\" for -once: parse error",
       false,
       kDefault},
      {{"-once="}, K::error, "invalid boolean value \"\" for -once: parse error", false, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet fs = configFlags();
    fs.addBool("once", "print one snapshot and exit");
    const Outcome got = fs.parse(c.args);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(fs.isSet("once"), c.once);
    EXPECT_EQ(fs.value("config"), c.config);
  }
}

// A switch prints its bare name, without " string", and its "false" default is left out although
// it is not empty.
TEST(FlagSetTest, SwitchUsageHasNoTypeOrDefault) {
  FlagSet fs("p");
  fs.addBool("once", "print one snapshot and exit");
  EXPECT_EQ(fs.usage(), "Usage of p:\n  -once\n    \tprint one snapshot and exit\n");
}

}  // namespace
}  // namespace flags
