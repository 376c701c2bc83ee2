/*
 * Checks the validation rules one at a time and the order in which they apply. Each case takes a
 * record that passes, changes it, and compares the resulting error text with the texts it accepts.
 * Cases that break two rules at once pin down which of them is reported.
 */
#include "contract/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace contract {
namespace {

// The base record must pass every rule, or a case could fail for a reason other than its own
// change. Its empty capability list and false simulator flag also show that those two rules ask
// for presence, not for content or truth.
RobotIdentity validIdentity() {
  RobotIdentity id;
  id.SchemaVersion = 1;
  id.ProtocolVersion = "1.2.0";
  id.RobotID = "rover-07";
  id.DisplayName = "Rover 07";
  id.Model = "rover";
  id.Capabilities = std::vector<std::string>{};
  id.RosbridgePort = 9090;
  id.IsSimulator = false;
  return id;
}

struct Case {
  std::string name;
  std::function<void(RobotIdentity&)> change;
  // Empty means valid; several entries mean any one of them is acceptable.
  std::vector<std::string> want;
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages; without
// it the parameter would show as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ValidateIdentityTest : public testing::TestWithParam<Case> {};

TEST_P(ValidateIdentityTest, FirstFailingRuleWins) {
  const Case& c = GetParam();
  RobotIdentity id = validIdentity();
  c.change(id);
  // Copied after the change, so that the comparison at the end sees only what validation did.
  const RobotIdentity before = id;
  errors::MaybeError err = id.ValidateIdentity();
  if (c.want.empty()) {
    EXPECT_FALSE(err) << err->text();
  } else {
    // Stops the test when there is no error, since the next lines dereference it.
    ASSERT_TRUE(err);
    // The accepted texts are the container and the actual text is the element sought, so one match
    // is enough.
    EXPECT_THAT(c.want, testing::Contains(err->text()));
    EXPECT_EQ(err->cause(), nullptr);
  }
  // Validation must judge the texts without trimming them: a robot ID of " r1 " passes and keeps
  // its blanks.
  EXPECT_EQ(id.RobotID, before.RobotID);
  EXPECT_EQ(id.Capabilities, before.Capabilities);
}

// Expected message for a version that the pattern rejects, such as 01.0.0; the next one is for a
// well-formed version with another major, such as 10.0.0.
const char kSemver[] = "protocolVersion must be semantic version major 1";
const char kMajor[] = "protocolVersion major must be 1";

// The lambda owns a copy because it runs long after this call has returned. Taking a std::string,
// not a character pointer, lets a version with a NUL inside arrive at full length.
auto setVersion(std::string v) {
  return [v](RobotIdentity& id) { id.ProtocolVersion = v; };
}

// The lambda at the end turns each case name into part of the test name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateIdentityTest,
    testing::Values(
        Case{"valid_empty_capabilities_not_simulator", [](RobotIdentity&) {}, {}},
        Case{"valid_simulator", [](RobotIdentity& id) { id.IsSimulator = true; }, {}},
        Case{"schema_2",
             [](RobotIdentity& id) { id.SchemaVersion = 2; },
             {"schemaVersion must be 1"}},
        Case{"schema_missing",
             [](RobotIdentity& id) { id.SchemaVersion = 0; },
             {"schemaVersion must be 1"}},
        Case{"schema_negative",
             [](RobotIdentity& id) { id.SchemaVersion = -1; },
             {"schemaVersion must be 1"}},
        Case{"schema_before_blank_robot_id",
             [](RobotIdentity& id) {
               // Both rules are broken, and the schema version is checked first, so the blank ID
               // goes unreported.
               id.SchemaVersion = 2;
               id.RobotID = " ";
             },
             {"schemaVersion must be 1"}},
        Case{"zeroed_record",
             [](RobotIdentity& id) { id = RobotIdentity{}; },
             {"schemaVersion must be 1"}},
        Case{"version_two_parts", setVersion("1.0"), {kSemver}},
        Case{"version_four_parts", setVersion("1.0.0.0"), {kSemver}},
        Case{"version_leading_zero", setVersion("01.0.0"), {kSemver}},
        Case{"version_leading_zero_minor", setVersion("1.01.0"), {kSemver}},
        Case{"version_empty_prerelease", setVersion("1.0.0-"), {kSemver}},
        Case{"version_empty_build", setVersion("1.0.0+"), {kSemver}},
        Case{"version_v_prefix", setVersion("v1.0.0"), {kSemver}},
        Case{"version_leading_blank", setVersion(" 1.0.0"), {kSemver}},
        Case{"version_trailing_newline", setVersion("1.0.0\n"), {kSemver}},
        Case{"version_empty", setVersion(""), {kSemver}},
        Case{"version_underscore_prerelease", setVersion("1.0.0-a_b"), {kSemver}},
        Case{"version_nul_inside", setVersion(std::string("1.0.0\0", 6)), {kSemver}},
        Case{"version_major_2", setVersion("2.1.0"), {kMajor}},
        Case{"version_major_10", setVersion("10.0.0"), {kMajor}},
        Case{"version_major_0", setVersion("0.9.0"), {kMajor}},
        Case{"version_prerelease_and_build", setVersion("1.0.0-rc.1+build.5"), {}},
        Case{"version_two_digit_minor", setVersion("1.12.0"), {}},
        Case{"version_build_only", setVersion("1.0.0+x"), {}},
        Case{"robot_id_blanks_and_tabs",
             [](RobotIdentity& id) { id.RobotID = " \t \t"; },
             {"robotId must not be empty"}},
        Case{"display_name_empty",
             [](RobotIdentity& id) { id.DisplayName = ""; },
             {"displayName must not be empty"}},
        Case{
            "model_missing", [](RobotIdentity& id) { id.Model = ""; }, {"model must not be empty"}},
        Case{"model_unicode_blanks",
             [](RobotIdentity& id) { id.Model = "\u00A0\u3000\u2028\v\f\r\n\u0085"; },
             {"model must not be empty"}},
        Case{"robot_id_and_model_blank",
             [](RobotIdentity& id) {
               // Either message is accepted here, so this case does not fix the order among the
               // text fields.
               id.RobotID = "";
               id.Model = "  ";
             },
             {"robotId must not be empty", "model must not be empty"}},
        Case{"robot_id_padded_is_kept", [](RobotIdentity& id) { id.RobotID = " r1 "; }, {}},
        Case{"blank_robot_id_before_capabilities",
             [](RobotIdentity& id) {
               id.RobotID = "";
               id.Capabilities.reset();
             },
             {"robotId must not be empty"}},
        Case{"capabilities_missing",
             [](RobotIdentity& id) { id.Capabilities.reset(); },
             {"capabilities is required and must be an array"}},
        Case{"capabilities_second_has_nul",
             [](RobotIdentity& id) {
               // The explicit length 3 keeps the NUL and the c after it; built from the literal
               // alone, the string would end at b. The reported index counts from 0, so the second
               // entry is 1.
               id.Capabilities = {{"a", std::string("b\0c", 3), "d"}};
             },
             {"capabilities[1] contains a NUL"}},
        Case{"capabilities_first_nul_reported",
             [](RobotIdentity& id) {
               // Entries 2 and 3 are both a single NUL, written in two ways; the scan stops at the
               // lower index.
               id.Capabilities = {{"a", "b", std::string(1, '\0'), std::string("\0", 1)}};
             },
             {"capabilities[2] contains a NUL"}},
        Case{"capabilities_empty_blank_repeated",
             [](RobotIdentity& id) {
               // Blank and repeated entries pass, because the only rule for an entry is that it
               // holds no NUL.
               id.Capabilities = {{"", "  ", "x", "x"}};
             },
             {}},
        Case{"nul_before_port",
             [](RobotIdentity& id) {
               // The list is scanned before the port is looked at, so the zero port stays
               // unreported.
               id.Capabilities = {{std::string(1, '\0')}};
               id.RosbridgePort = 0;
             },
             {"capabilities[0] contains a NUL"}},
        Case{"port_zero",
             [](RobotIdentity& id) { id.RosbridgePort = 0; },
             {"rosbridgePort must be in 1..65535"}},
        Case{"port_max", [](RobotIdentity& id) { id.RosbridgePort = 65535; }, {}},
        Case{"port_before_simulator",
             [](RobotIdentity& id) {
               // The port comes before the simulator flag, which is the last rule checked.
               id.RosbridgePort = 0;
               id.IsSimulator.reset();
             },
             {"rosbridgePort must be in 1..65535"}},
        Case{"simulator_missing",
             [](RobotIdentity& id) { id.IsSimulator.reset(); },
             {"isSimulator is required"}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace contract
