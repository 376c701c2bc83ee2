#pragma once

#include <re2/re2.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/state.hpp"
#include "errors/error.hpp"

namespace velmora::diagnostics {

// Rule gives the statuses whose name the pattern finds (anywhere in it) to one component.
struct Rule {
  std::string component;
  std::shared_ptr<const re2::RE2> match;
};

// Others says what becomes of a status that no rule takes.
enum class Others { ownName, ignore };

// KeyProblem is a key of the configuration file that no reader takes. Inside "diagnostics" it is
// an error; at the top level only a warning, since the agent ignores such keys, but it may be a
// typo of one that the agent needs.
struct KeyProblem {
  std::string key;                     // its place, as "diagnostics.components[1].mach"
  std::optional<std::string> nearest;  // a known key close to it
  bool error = false;

  // text is one line: "unknown key diagnostics.staleAfter, did you mean staleAfterSeconds?" or
  // "key listenAdress is ignored by the agent, did you mean listenAddress?".
  std::string text() const;
  bool operator==(const KeyProblem&) const = default;
};

// Settings are the writer's part of the configuration file, under its "diagnostics" member.
struct Settings {
  std::vector<std::string> topics = {"/diagnostics"};  // one subscription each, onto one board
  std::string type = "diagnostic_msgs/DiagnosticArray";
  // The link: wss:// when tls, its certificates checked against caFile (empty: the system's trust
  // store) for serverName (empty: the rosbridge host); path is the WebSocket request's target.
  bool tls = false;
  std::string caFile;
  std::string serverName;
  std::string path = "/";
  std::vector<Rule> rules;  // tried in order; the first that matches wins
  Others others = Others::ownName;
  State warn = State::ready;  // what level WARN gives
  std::chrono::seconds staleAfter{5};
  std::chrono::seconds writeInterval{1};

  // ruleNames tells whether some rule feeds the component of that name.
  bool ruleNames(std::string_view component) const;
};

// kMaxStaleAfter bounds "staleAfterSeconds": an hour is already far longer than a publisher's
// silence that still says anything about its component.
inline constexpr std::chrono::seconds kMaxStaleAfter{3600};
// kMaxWriteInterval keeps the file fresher than the agent's 5-second window, with a second of room
// for the write itself and a clock that steps.
inline constexpr std::chrono::seconds kMaxWriteInterval{4};

// kMaxRules bounds the rules, so that the components that rules name leave room for others in
// the board (board.hpp); a rule's component name is at most as long as a status name may be.
inline constexpr std::size_t kMaxRules = 256;

// nearestKey is the key of known that key most likely misspells, if one is close: the same
// letters but for case, "_" and "-" and one or two edits, or the start of it.
std::optional<std::string> nearestKey(std::string_view key,
                                      const std::vector<std::string_view>& known);

// unknownKeys lists, in the order of the document, the keys inside "diagnostics" and inside its
// rules that the writer does not know, and the top-level keys that neither program reads. Keys
// match as the JSON reader matches them: exactly, else without regard to letter case. A document
// that is not JSON gives none.
std::vector<KeyProblem> unknownKeys(std::string_view document);

// Finding is one problem of a configuration file, as -check prints it.
struct Finding {
  bool error;
  std::string text;
  bool operator==(const Finding&) const = default;
};

// checkSettings lists every problem of the writer's part of document: each unknown key (see
// unknownKeys), then the first rule that the member breaks, if any.
std::vector<Finding> checkSettings(std::string_view document);

// decodeSettings reads the "diagnostics" member of a configuration document with the reading
// rules of the agent's own configuration; a document without it gives the defaults. Errors name
// the member by its key, as "diagnostics.warn must be \"ready\" or \"offline\""; the first
// unknown key inside the member is one. Top-level keys that the agent ignores are no error.
errors::Result<Settings> decodeSettings(std::string_view document);
// With checkKeys false, unknown keys are not refused.
errors::Result<Settings> decodeSettings(std::string_view document, bool checkKeys);

// LoadSettings reads the configuration file at path and decodes its "diagnostics" member.
errors::Result<Settings> LoadSettings(std::string_view path);

}  // namespace velmora::diagnostics
