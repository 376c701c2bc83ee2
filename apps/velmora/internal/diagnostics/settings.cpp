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
  std::optional<std::string> Type;
  std::optional<std::string> Scheme;
  std::optional<std::string> CaFile;
  std::optional<std::string> ServerName;
  std::optional<std::string> Path;
  std::optional<std::vector<RuleMember>> Components;
  std::optional<std::string> Others;
  std::optional<std::string> Warn;
  std::optional<std::int64_t> StaleAfterSeconds;
  std::optional<std::int64_t> WriteIntervalSeconds;
};

constexpr auto jsonFields(const Member*) {
  return std::make_tuple(
      json::field("type", &Member::Type), json::field("scheme", &Member::Scheme),
      json::field("caFile", &Member::CaFile), json::field("serverName", &Member::ServerName),
      json::field("path", &Member::Path), json::field("components", &Member::Components),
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

// "topic" is a text or a list of texts: the reader takes each form apart.
struct TopicText {
  std::optional<std::string> Topic;
};
constexpr auto jsonFields(const TopicText*) {
  return std::make_tuple(json::field("topic", &TopicText::Topic));
}
struct TopicList {
  std::optional<std::vector<std::string>> Topic;
};
constexpr auto jsonFields(const TopicList*) {
  return std::make_tuple(json::field("topic", &TopicList::Topic));
}
template <class Topic>
struct TopicFile {
  std::optional<Topic> Diagnostics;
};
template <class Topic>
constexpr auto jsonFields(const TopicFile<Topic>*) {
  return std::make_tuple(json::field("diagnostics", &TopicFile<Topic>::Diagnostics));
}

errors::Error invalid(std::string text) { return errors::Error("diagnostics." + std::move(text)); }

errors::Result<Settings> fail(errors::Error error) { return {{}, std::move(error)}; }

// readTopics gives the topics of the document: none when it names none, else the text or the list.
errors::Result<std::optional<std::vector<std::string>>> readTopics(std::string_view document,
                                                                   bool& listed) {
  TopicFile<TopicText> text;
  const errors::MaybeError textErr = json::decode(document, text);
  if (!textErr) {
    if (!text.Diagnostics || !text.Diagnostics->Topic) return {std::nullopt, std::nullopt};
    return {std::vector<std::string>{*text.Diagnostics->Topic}, std::nullopt};
  }
  TopicFile<TopicList> list;
  const errors::MaybeError listErr = json::decode(document, list);
  if (!listErr) {
    if (!list.Diagnostics || !list.Diagnostics->Topic) return {std::nullopt, std::nullopt};
    listed = true;
    return {*list.Diagnostics->Topic, std::nullopt};
  }
  // The error of the form the value has: the list's for an array, else the text's.
  const bool array = textErr->text().ends_with("got an array");
  return {std::nullopt, errors::Error::wrap("decode config", array ? *listErr : *textErr)};
}

// plainPath tells whether path can be sent as it is as a request's target.
bool plainPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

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
  bool listed = false;
  auto topics = readTopics(document, listed);
  if (!topics.ok()) return fail(*topics.error);
  if (topics.value) {
    if (topics.value->empty()) return fail(invalid("topic must not be an empty list"));
    for (std::size_t i = 0; i < topics.value->size(); ++i) {
      const std::string& topic = (*topics.value)[i];
      const std::string at = listed ? "topic[" + std::to_string(i) + "]" : "topic";
      if (contract::isBlank(topic)) return fail(invalid(at + " must not be empty"));
      for (std::size_t j = 0; j < i; ++j) {
        if ((*topics.value)[j] == topic) {
          return fail(invalid(at + " repeats " + "topic[" + std::to_string(j) + "]"));
        }
      }
    }
    out.topics = std::move(*topics.value);
  }
  if (m.Type) {
    if (contract::isBlank(*m.Type)) return fail(invalid("type must not be empty"));
    out.type = *m.Type;
  }
  if (m.Scheme) {
    if (*m.Scheme == "wss") {
      out.tls = true;
    } else if (*m.Scheme != "ws") {
      return fail(invalid("scheme must be \"ws\" or \"wss\""));
    }
  }
  if (m.CaFile) {
    if (contract::isBlank(*m.CaFile)) return fail(invalid("caFile must not be empty"));
    if (!out.tls) return fail(invalid("caFile needs scheme \"wss\""));
    out.caFile = *m.CaFile;
  }
  if (m.ServerName) {
    if (contract::isBlank(*m.ServerName)) return fail(invalid("serverName must not be empty"));
    if (!out.tls) return fail(invalid("serverName needs scheme \"wss\""));
    out.serverName = *m.ServerName;
  }
  if (m.Path) {
    if (!plainPath(*m.Path)) {
      return fail(invalid("path must begin with \"/\" and hold no blanks or control characters"));
    }
    out.path = *m.Path;
  }
  if (m.Components) {
    for (std::size_t i = 0; i < m.Components->size(); ++i) {
      const RuleMember& r = (*m.Components)[i];
      const std::string at = "components[" + std::to_string(i) + "].";
      if (!r.Component || contract::isBlank(*r.Component)) {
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
