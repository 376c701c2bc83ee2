/*
 * Checks a RobotIdentity rule by rule and returns at the first one broken, so the order of the
 * checks decides which error a record with several faults gets.
 */
#include "contract/identity.hpp"

#include <re2/re2.h>
#include <array>
#include <string_view>

#include "contract/whitespace.hpp"

namespace contract {

namespace {
const re2::RE2 kSemver(
    R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)");
constexpr std::int64_t kSchemaVersion = 1;
}  // namespace

const re2::RE2& semverPattern = kSemver;

errors::MaybeError RobotIdentity::ValidateIdentity() const {
  if (SchemaVersion != kSchemaVersion) {
    return errors::Error("schemaVersion must be " + std::to_string(kSchemaVersion));
  }
  // The pattern admits any major version: 2.0.0 passes here and fails the next check, while 1.0
  // and 01.0.0 already fail here.
  if (!re2::RE2::FullMatch(ProtocolVersion, semverPattern)) {
    return errors::Error("protocolVersion must be semantic version major 1");
  }
  if (!ProtocolVersion.starts_with("1.")) {
    return errors::Error("protocolVersion major must be 1");
  }
  const std::array<std::pair<std::string_view, const std::string*>, 3> texts = {{
      {"robotId", &RobotID},
      {"displayName", &DisplayName},
      {"model", &Model},
  }};
  for (const auto& [key, text] : texts) {
    if (isBlank(*text)) return errors::Error(std::string(key) + " must not be empty");
  }
  if (!Capabilities) return errors::Error("capabilities is required and must be an array");
  for (std::size_t i = 0; i < Capabilities->size(); ++i) {
    if ((*Capabilities)[i].find('\0') != std::string::npos) {
      return errors::Error("capabilities[" + std::to_string(i) + "] contains a NUL");
    }
  }
  // The field is a uint16_t, so 0 is the only value it can hold outside the range.
  if (RosbridgePort == 0) return errors::Error("rosbridgePort must be in 1..65535");
  // Tests presence, not the value: an explicit false passes.
  if (!IsSimulator) return errors::Error("isSimulator is required");
  return std::nullopt;
}

}  // namespace contract
