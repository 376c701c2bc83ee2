#pragma once

#include <re2/re2.h>

#include <chrono>
#include <memory>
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

// decodeSettings reads the "diagnostics" member of a configuration document with the reading
// rules of the agent's own configuration; a document without it gives the defaults. Errors name
// the member by its key, as "diagnostics.warn must be \"ready\" or \"offline\"".
errors::Result<Settings> decodeSettings(std::string_view document);

// LoadSettings reads the configuration file at path and decodes its "diagnostics" member.
errors::Result<Settings> LoadSettings(std::string_view path);

}  // namespace velmora::diagnostics
