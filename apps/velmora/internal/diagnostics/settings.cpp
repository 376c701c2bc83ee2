/*
 * Turns the "diagnostics" member of a JSON configuration document into checked Settings. The
 * document is first decoded into structs of optionals, so that an absent key leaves the default in
 * place. A separate walk over the raw text finds keys that no reader takes and suggests a near
 * one, and "topic" is decoded on its own because it has two forms. The members are then checked in
 * a fixed order, and the first failure is returned as an error that names the key. The check for a
 * whole report runs the key walk and the decoding apart, so that it can list each key problem and
 * not just the first.
 */
#include "diagnostics/settings.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "config/config.hpp"
#include "contract/whitespace.hpp"
#include "diagnostics/message.hpp"
#include "files/read_file.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

namespace velmora::diagnostics {
namespace {

// The member as the file gives it; each absent value keeps its default.
struct RuleMember {
  std::optional<std::string> Component;
  std::optional<std::string> Match;
};

// The pointer only selects the overload and is null when keysOf calls it, so it must not be
// dereferenced.
constexpr auto jsonFields(const RuleMember*) {
  return std::make_tuple(json::field("component", &RuleMember::Component),
                         json::field("match", &RuleMember::Match));
}

// "topic" is missing here on purpose, as one field cannot hold both of its forms; readTopics
// decodes it.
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

// This table feeds both the decoder and, through keysOf, the check for unknown keys. A key added
// here is known to both; one that is read elsewhere must also go into kLinkKeys, or it is refused
// as unknown.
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
// The outer document for either form of "topic"; readTopics decodes the same text once with each.
template <class Topic>
struct TopicFile {
  std::optional<Topic> Diagnostics;
};
template <class Topic>
constexpr auto jsonFields(const TopicFile<Topic>*) {
  return std::make_tuple(json::field("diagnostics", &TopicFile<Topic>::Diagnostics));
}

// The text starts with the key's own place, so "warn must be ..." becomes "diagnostics.warn must
// be ...".
errors::Error invalid(std::string text) { return errors::Error("diagnostics." + std::move(text)); }

// The Settings beside the error are just the defaults; callers must look at the error before the
// value.
errors::Result<Settings> fail(errors::Error error) { return {{}, std::move(error)}; }

// readTopics gives the topics of the document: none when it names none, else the text or the list.
errors::Result<std::optional<std::vector<std::string>>> readTopics(std::string_view document,
                                                                   bool& listed) {
  TopicFile<TopicText> text;
  const errors::MaybeError textErr = json::decode(document, text);
  if (!textErr) {
    // No value here means that the caller keeps the default topics, which differs from an empty
    // list, an error there.
    if (!text.Diagnostics || !text.Diagnostics->Topic) return {std::nullopt, std::nullopt};
    return {std::vector<std::string>{*text.Diagnostics->Topic}, std::nullopt};
  }
  TopicFile<TopicList> list;
  const errors::MaybeError listErr = json::decode(document, list);
  if (!listErr) {
    if (!list.Diagnostics || !list.Diagnostics->Topic) return {std::nullopt, std::nullopt};
    // Lets the caller name an entry by its place, "topic[1]", and a single text simply "topic".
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
    // 0x20 and below covers the blank and the control characters before it, and 0x7f is DEL.
    // Without the cast, bytes of 0x80 and up would be negative where char is signed and would be
    // refused as well.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Leaves out untouched when the key is absent or out of range. Both ends are allowed: with a
// maximum of 3600, the values 1 and 3600 pass while 0 and 3601 give an error.
errors::MaybeError readSeconds(const std::optional<std::int64_t>& given, std::string_view key,
                               std::chrono::seconds max, std::chrono::seconds& out) {
  if (!given) return std::nullopt;
  if (*given < 1 || *given > max.count()) {
    return invalid(std::string(key) + " must be in 1.." + std::to_string(max.count()));
  }
  out = std::chrono::seconds(*given);
  return std::nullopt;
}

template <class T>
std::vector<std::string_view> keysOf() {
  std::vector<std::string_view> out;
  // The keys keep the order of the table, which decides between equally near suggestions. The
  // tuple is a temporary, so its keys must refer to text that outlives it, as the string literals
  // above do.
  std::apply([&](const auto&... f) { (out.push_back(f.key), ...); },
             jsonFields(static_cast<const T*>(nullptr)));
  return out;
}

// "topic" is read apart from the other members, since it takes a text or a list.
constexpr std::array kLinkKeys = {std::string_view("topic")};

// KeyWalk visits every key of a document and notes those that no reader takes: at the top level
// neither the agent's nor "diagnostics", inside "diagnostics" none of the writer's, inside one of
// its rules neither "component" nor "match".
class KeyWalk {
 public:
  // The parser requires these four limits of its handler; the largest size_t means that the
  // handler sets no limit of its own.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  KeyWalk() {
    topKeys_ = keysOf<config::Config>();
    topKeys_.push_back("diagnostics");
    memberKeys_ = keysOf<Member>();
    memberKeys_.insert(memberKeys_.end(), kLinkKeys.begin(), kLinkKeys.end());
    ruleKeys_ = keysOf<RuleMember>();
  }

  std::vector<KeyProblem> problems;

  // The callbacks all return true, so the walk never stops the parser by itself.
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return open(false); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_array_begin(boost::json::error_code&) { return open(true); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return done(); }
  // The parser may hand over a key in pieces. They gather in key_, and on_key brings the last one,
  // so the key is judged only when it is whole.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    takeKey();
    key_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return done(); }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) {
    return done();
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return done(); }
  bool on_bool(bool, boost::json::error_code&) { return done(); }
  bool on_null(boost::json::error_code&) { return done(); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Which part of the document an open object or array is: the document, its "diagnostics" object,
  // the "components" list, one object in that list, or something else, whose keys are not judged.
  enum class Role { root, member, rules, rule, other };
  // One frame stands for each object or array that is open, the innermost last on the stack.
  struct Frame {
    Role role;
    bool array;
    std::size_t index;        // a rule's place in its list
    std::size_t done = 0;     // elements ended so far, in an array
    Role next = Role::other;  // the role of the current member's value, in an object
  };

  // The role comes from the parent: an array gives it to its elements, an object through next,
  // which takeKey set for the latest key. In {"diagnostics":{"components":[{},{"mach":1}]}} the
  // second rule opens when one element has ended, so its index is 1 and the key is told as
  // diagnostics.components[1].mach.
  bool open(bool array) {
    Role role = Role::root;
    std::size_t index = 0;
    if (!stack_.empty()) {
      // The reference is used only before the push_back below, which may move the frames.
      const Frame& top = stack_.back();
      role = top.array ? (top.role == Role::rules ? Role::rule : Role::other) : top.next;
      index = top.done;
    }
    // Only an object is the document, the member or a rule, and only an array a list of rules.
    if (array != (role == Role::rules) && role != Role::other) role = Role::other;
    stack_.push_back({role, array, index});
    return true;
  }
  bool close() {
    // The frame goes first, so that done counts the ended value in the array around it and not in
    // itself.
    stack_.pop_back();
    return done();
  }
  bool done() {
    // Elements of any kind count, even a number among the rules, so that an index always matches
    // the place in the file. The stack is empty once the document itself has closed.
    if (!stack_.empty() && stack_.back().array) ++stack_.back().done;
    return true;
  }

  void takeKey() {
    Frame& top = stack_.back();
    // Reset for each key; otherwise the value of a key after "components" would still be taken for
    // a list of rules.
    top.next = Role::other;
    switch (top.role) {
      case Role::root:
        if (const int which = json::impl::matchField(topKeys_.data(), topKeys_.size(), key_);
            which < 0) {
          // The known key is compared, not the one in the file, so that a match in other letter
          // case still leads into the member.
          note(shown(key_), topKeys_, false);
        } else if (topKeys_[static_cast<std::size_t>(which)] == "diagnostics") {
          top.next = Role::member;
        }
        return;
      case Role::member:
        if (const int which = json::impl::matchField(memberKeys_.data(), memberKeys_.size(), key_);
            which < 0) {
          note("diagnostics." + shown(key_), memberKeys_, true);
        } else if (memberKeys_[static_cast<std::size_t>(which)] == "components") {
          top.next = Role::rules;
        }
        return;
      case Role::rule:
        if (json::impl::matchField(ruleKeys_.data(), ruleKeys_.size(), key_) < 0) {
          note("diagnostics.components[" + std::to_string(top.index) + "]." + shown(key_),
               ruleKeys_, true);
        }
        return;
      // An array has no keys of its own, and keys in other places are not judged.
      case Role::rules:
      case Role::other:
        return;
    }
  }

  void note(std::string place, const std::vector<std::string_view>& known, bool error) {
    // The suggestion is sought with the raw key, since the place may hold a shortened form of it.
    problems.push_back({std::move(place), nearestKey(key_, known), error});
  }

  // shown is a key as a message names it: repaired and, when very long, cut.
  static std::string shown(std::string key) {
    constexpr std::size_t kShown = 64;
    // The repair must come before the cut, because cutText expects valid UTF-8 and finds character
    // boundaries by it.
    text::sanitizeUTF8(key, 0);
    if (key.size() <= kShown) return key;
    return cutText(std::move(key), kShown) + "\xE2\x80\xA6";
  }

  std::vector<std::string_view> topKeys_;
  std::vector<std::string_view> memberKeys_;
  std::vector<std::string_view> ruleKeys_;
  std::vector<Frame> stack_;
  std::string key_;
};

// folded is a key as nearestKey compares it: ASCII letters in lower case, without "_" and "-".
std::string folded(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '_' || c == '-') continue;
    // "stale_after-Seconds" and "staleAfterSeconds" both become "staleafterseconds". Bytes outside
    // ASCII stay as they are, and the locale plays no part.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Counts the single-byte insertions, removals and replacements that turn a into b, keeping one row
// of the usual table. "mach" and "match" are 1 apart, "wran" and "warn" 2, since a swap counts as
// two replacements.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value to the left of the current column, which row itself has
    // already overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string KeyProblem::text() const {
  std::string out = error ? "unknown key " + key : "key " + key + " is ignored by the agent";
  if (nearest) out += ", did you mean " + *nearest + "?";
  return out;
}

std::optional<std::string> nearestKey(std::string_view key,
                                      const std::vector<std::string_view>& known) {
  const std::string given = folded(key);
  // A key made only of "_" and "-" folds to nothing and resembles no known key.
  if (given.empty()) return std::nullopt;
  std::optional<std::string> best;
  // The comparison with it is strict, so of equally near candidates the first in known wins.
  std::size_t bestDistance = 3;  // more edits than this say nothing
  for (const std::string_view candidate : known) {
    const std::string want = folded(candidate);
    // A key that only lacks the end of a known one ("staleAfter") or has more at its end.
    const bool startOf = given.size() >= 5 && (want.starts_with(given) || given.starts_with(want));
    // Far longer or shorter texts cannot be within the limit; this also spares long keys the cost.
    const std::size_t gap =
        given.size() > want.size() ? given.size() - want.size() : want.size() - given.size();
    // One edit changes the length by at most one, so a gap of three or more already means at least
    // three edits.
    const std::size_t distance = startOf ? 1 : gap > 2 ? 3 : editDistance(given, want);
    // One edit is a typo of any key but a very short one; two only of longer keys.
    const std::size_t allowed = want.size() <= 3 ? 0 : want.size() <= 6 ? 1 : 2;
    if (distance > allowed && !startOf) continue;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = std::string(candidate);
    }
  }
  return best;
}

std::vector<KeyProblem> unknownKeys(std::string_view document) {
  boost::json::parse_options options;
  options.max_depth = 10000;  // as deep as the configuration reader goes
  // Bad bytes must not end the walk; shown repairs them before a key is put into a message.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<KeyWalk> parser(options);
  boost::json::error_code ec;
  try {
    // The false says that no more text follows this piece.
    parser.write_some(false, document.data(), document.size(), ec);
  } catch (const std::exception&) {
    // Out of memory for a key: what was found so far stands.
  }
  // The list is moved out because the handler that owns it ends with the parser.
  return std::move(parser.handler().problems);
}

std::vector<Finding> checkSettings(std::string_view document) {
  std::vector<Finding> out;
  for (const KeyProblem& problem : unknownKeys(document)) {
    out.push_back({problem.error, problem.text()});
  }
  // The same decoding without the key check, which gave the lines above.
  errors::Result<Settings> decoded = decodeSettings(document, false);
  if (!decoded.ok()) out.push_back({true, decoded.error->text()});
  return out;
}

bool Settings::ruleNames(std::string_view component) const {
  for (const Rule& rule : rules) {
    if (rule.component == component) return true;
  }
  return false;
}

errors::Result<Settings> decodeSettings(std::string_view document) {
  return decodeSettings(document, true);
}

errors::Result<Settings> decodeSettings(std::string_view document, bool checkKeys) {
  File file;
  if (errors::MaybeError err = json::decode(document, file)) {
    return fail(errors::Error::wrap("decode config", *err));
  }
  Settings out;
  if (checkKeys) {
    for (const KeyProblem& problem : unknownKeys(document)) {
      // Problems at the top level are warnings and are passed over here; only checkSettings lists
      // them.
      if (problem.error) return fail(errors::Error(problem.text()));
    }
  }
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
      // Entries are compared byte for byte with the earlier ones: ["/a", "/b", "/a"] gives
      // "diagnostics.topic[2] repeats topic[0]".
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
  // The scheme must be settled before caFile and serverName, whose checks read out.tls.
  if (m.Scheme) {
    if (*m.Scheme == "wss") {
      out.tls = true;
    } else if (*m.Scheme != "ws") {
      return fail(invalid("scheme must be \"ws\" or \"wss\""));
    }
  }
  if (m.CaFile) {
    if (contract::isBlank(*m.CaFile)) return fail(invalid("caFile must not be empty"));
    // Without TLS there is no certificate to check, so the setting is refused instead of being
    // dropped in silence.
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
    // The count is checked before a single pattern is compiled.
    if (m.Components->size() > kMaxRules) {
      return fail(invalid("components holds " + std::to_string(m.Components->size()) +
                          " rules, more than " + std::to_string(kMaxRules)));
    }
    for (std::size_t i = 0; i < m.Components->size(); ++i) {
      const RuleMember& r = (*m.Components)[i];
      const std::string at = "components[" + std::to_string(i) + "].";
      if (!r.Component || contract::isBlank(*r.Component)) {
        return fail(invalid(at + "component must not be empty"));
      }
      if (r.Component->size() > kMaxNameBytes) {
        return fail(invalid(at + "component must be at most " + std::to_string(kMaxNameBytes) +
                            " bytes long"));
      }
      // An empty pattern would find every name, and the rule would take each status that reached
      // it. Blanks are allowed, since they can be a meaningful pattern.
      if (!r.Match || r.Match->empty()) return fail(invalid(at + "match must not be empty"));
      re2::RE2::Options options;
      options.set_log_errors(false);
      // RE2 reports a bad pattern through ok() and does not throw; its logging is off because the
      // error goes back to the caller. RE2 cannot be copied, so the shared pointer is what keeps
      // Rule and Settings copyable.
      auto pattern = std::make_shared<const re2::RE2>(*r.Match, options);
      if (!pattern->ok()) return fail(invalid(at + "match: " + pattern->error()));
      out.rules.push_back({*r.Component, std::move(pattern)});
    }
  }
  // The values are matched exactly, so "Ignore" is an error; an absent key leaves ownName.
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

// Goes through the overload that checks keys, so an unknown key inside the member makes loading
// fail. The prefix "read config" or "decode config" tells a file that could not be read from one
// that could not be decoded.
errors::Result<Settings> LoadSettings(std::string_view path) {
  errors::Result<std::string> data = files::readFile(path);
  if (!data.ok()) return fail(errors::Error::wrap("read config", *data.error));
  return decodeSettings(data.value);
}

}  // namespace velmora::diagnostics
