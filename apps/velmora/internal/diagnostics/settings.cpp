#include "diagnostics/settings.hpp"

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "contract/whitespace.hpp"
#include "files/read_file.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"

namespace velmora::diagnostics {
namespace {

// The member as the file gives it; each absent value keeps its default.
struct RuleMember {
  std::optional<std::string> Component;
  std::optional<std::string> Match;
};

constexpr auto jsonFields(const RuleMember*) {
  return std::make_tuple(json::field("component", &RuleMember::Component),
                         json::field("match", &RuleMember::Match));
}

struct Member {
  std::optional<std::string> Topic;
  std::optional<std::string> Type;
  std::optional<std::vector<RuleMember>> Components;
  std::optional<std::string> Others;
  std::optional<std::string> Warn;
  std::optional<std::int64_t> StaleAfterSeconds;
  std::optional<std::int64_t> WriteIntervalSeconds;
};

constexpr auto jsonFields(const Member*) {
  return std::make_tuple(json::field("topic", &Member::Topic), json::field("type", &Member::Type),
                         json::field("components", &Member::Components),
                         json::field("others", &Member::Others), json::field("warn", &Member::Warn),
                         json::field("staleAfterSeconds", &Member::StaleAfterSeconds),
                         json::field("writeIntervalSeconds", &Member::WriteIntervalSeconds));
}

struct File {
  std::optional<Member> Diagnostics;
};

constexpr auto jsonFields(const File*) {
  return std::make_tuple(json::field("diagnostics", &File::Diagnostics));
}

errors::Error invalid(std::string text) { return errors::Error("diagnostics." + std::move(text)); }

errors::Result<Settings> fail(errors::Error error) { return {{}, std::move(error)}; }

errors::MaybeError readSeconds(const std::optional<std::int64_t>& given, std::string_view key,
                               std::chrono::seconds max, std::chrono::seconds& out) {
  if (!given) return std::nullopt;
  if (*given < 1 || *given > max.count()) {
    return invalid(std::string(key) + " must be in 1.." + std::to_string(max.count()));
  }
  out = std::chrono::seconds(*given);
  return std::nullopt;
}

}  // namespace

bool Settings::ruleNames(std::string_view component) const {
  for (const Rule& rule : rules) {
    if (rule.component == component) return true;
  }
  return false;
}

errors::Result<Settings> decodeSettings(std::string_view document) {
  File file;
  if (errors::MaybeError err = json::decode(document, file)) {
    return fail(errors::Error::wrap("decode config", *err));
  }
  Settings out;
  if (!file.Diagnostics) return {std::move(out), std::nullopt};
  const Member& m = *file.Diagnostics;
  if (m.Topic) {
    if (contract::IsBlank(*m.Topic)) return fail(invalid("topic must not be empty"));
    out.topic = *m.Topic;
  }
  if (m.Type) {
    if (contract::IsBlank(*m.Type)) return fail(invalid("type must not be empty"));
    out.type = *m.Type;
  }
  if (m.Components) {
    for (std::size_t i = 0; i < m.Components->size(); ++i) {
      const RuleMember& r = (*m.Components)[i];
      const std::string at = "components[" + std::to_string(i) + "].";
      if (!r.Component || contract::IsBlank(*r.Component)) {
        return fail(invalid(at + "component must not be empty"));
      }
      if (!r.Match || r.Match->empty()) return fail(invalid(at + "match must not be empty"));
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto pattern = std::make_shared<const re2::RE2>(*r.Match, options);
      if (!pattern->ok()) return fail(invalid(at + "match: " + pattern->error()));
      out.rules.push_back({*r.Component, std::move(pattern)});
    }
  }
  if (m.Others) {
    if (*m.Others == "own-name") {
      out.others = Others::ownName;
    } else if (*m.Others == "ignore") {
      out.others = Others::ignore;
    } else {
      return fail(invalid("others must be \"own-name\" or \"ignore\""));
    }
  }
  if (m.Warn) {
    if (*m.Warn == "ready") {
      out.warn = State::ready;
    } else if (*m.Warn == "offline") {
      out.warn = State::offline;
    } else {
      return fail(invalid("warn must be \"ready\" or \"offline\""));
    }
  }
  if (auto err =
          readSeconds(m.StaleAfterSeconds, "staleAfterSeconds", kMaxStaleAfter, out.staleAfter)) {
    return fail(*err);
  }
  if (auto err = readSeconds(m.WriteIntervalSeconds, "writeIntervalSeconds", kMaxWriteInterval,
                             out.writeInterval)) {
    return fail(*err);
  }
  return {std::move(out), std::nullopt};
}

errors::Result<Settings> LoadSettings(std::string_view path) {
  errors::Result<std::string> data = files::readFile(path);
  if (!data.ok()) return fail(errors::Error::wrap("read config", *data.error));
  return decodeSettings(data.value);
}

}  // namespace velmora::diagnostics
