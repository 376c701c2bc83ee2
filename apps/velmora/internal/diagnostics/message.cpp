#include "diagnostics/message.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/null_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <exception>
#include <new>

#include "text/utf8.hpp"

namespace velmora::diagnostics {
namespace {

namespace bj = boost::json;

// kParseRoom bounds the memory that reading one text may take. A 4 MiB text of tiny values needs
// more than this and is refused; any real status array needs a small part of it.
constexpr std::size_t kParseRoom = 24 << 20;

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Room is address space for one parse, taken from the kernel and given back whole, so that a
// large message leaves no resident memory behind.
class Room {
 public:
  Room() {
    void* p = ::mmap(nullptr, kParseRoom, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = p;
  }
  ~Room() {
    if (data_ != nullptr) ::munmap(data_, kParseRoom);
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  void* data() const { return data_; }

 private:
  void* data_ = nullptr;
};

Message refuse(std::string why) { return Message{{}, std::move(why)}; }

std::string kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "a number";
    case bj::kind::string:
      return "a string";
    case bj::kind::array:
      return "an array";
    case bj::kind::object:
      break;
  }
  return "an object";
}

// statusState reads the level of one status; the flag tells whether it was of a usable kind.
State statusState(const bj::value* level, State warn, bool& wellTyped) {
  wellTyped = true;
  if (level != nullptr) {
    if (level->is_int64()) return levelState(level->get_int64(), warn);
    if (level->is_uint64()) return State::unknown;  // beyond any byte
    if (level->is_string()) {
      const bj::string& s = level->get_string();
      if (auto v = base64Level(std::string_view(s.data(), s.size()))) return levelState(*v, warn);
      return State::unknown;
    }
  }
  wellTyped = false;
  return State::unknown;
}

// messageText is the status's message as kept: only its first bytes are repaired and kept, so a
// huge message costs no copy.
std::string messageText(const bj::value* message) {
  if (message == nullptr || !message->is_string()) return {};
  const bj::string& s = message->get_string();
  // A few bytes beyond the limit leave room for the repair to cut at a character boundary.
  std::string text(s.data(), std::min<std::size_t>(s.size(), kMaxStatusMessageBytes + 4));
  text::sanitizeUTF8(text, 0);
  return cutText(std::move(text), kMaxStatusMessageBytes);
}

Message readParsed(const bj::value& doc, std::span<const std::string> topics, State warn) {
  const bj::object* op = doc.if_object();
  if (op == nullptr) return refuse("not a JSON object but " + kindName(doc));
  const bj::value* opName = op->if_contains("op");
  if (opName == nullptr || !opName->is_string()) return refuse("no \"op\" text");
  if (opName->get_string() != "publish") {
    return refuse("operation \"" + std::string(opName->get_string()) + "\" is not a publish");
  }
  const bj::value* gotTopic = op->if_contains("topic");
  if (gotTopic == nullptr || !gotTopic->is_string()) return refuse("a publish on another topic");
  const bj::string& named = gotTopic->get_string();
  const auto found =
      std::find_if(topics.begin(), topics.end(), [&](const std::string& t) { return named == t; });
  if (found == topics.end()) {
    Message other = refuse("a publish on another topic");
    other.otherTopic = std::string(named.data(), named.size());
    return other;
  }
  const bj::value* msg = op->if_contains("msg");
  if (msg == nullptr || !msg->is_object()) return refuse("a publish without a \"msg\" object");
  const bj::value* status = msg->get_object().if_contains("status");
  if (status == nullptr || !status->is_array()) return refuse("a message without a status array");
  const bj::array& entries = status->get_array();
  if (entries.size() > kMaxStatuses) {
    return refuse("a message of " + std::to_string(entries.size()) + " statuses, more than " +
                  std::to_string(kMaxStatuses));
  }
  Message out;
  out.publish = true;
  out.topic = static_cast<std::size_t>(found - topics.begin());
  out.statuses.reserve(entries.size());
  std::size_t unnamed = 0;
  std::size_t badLevels = 0;
  for (const bj::value& entry : entries) {
    const bj::object* e = entry.if_object();
    const bj::value* name = e != nullptr ? e->if_contains("name") : nullptr;
    if (name == nullptr || !name->is_string() || name->get_string().empty()) {
      ++unnamed;
      continue;
    }
    bool wellTyped = true;
    State state = statusState(e->if_contains("level"), warn, wellTyped);
    if (!wellTyped) ++badLevels;
    const bj::string& raw = name->get_string();
    out.statuses.push_back({boundedName(std::string_view(raw.data(), raw.size())), state,
                            messageText(e->if_contains("message"))});
  }
  if (unnamed > 0 || badLevels > 0) {
    std::string why = "statuses";
    if (unnamed > 0) why += " without a name text: " + std::to_string(unnamed);
    if (unnamed > 0 && badLevels > 0) why += ",";
    if (badLevels > 0) why += " without a level integer or text: " + std::to_string(badLevels);
    out.problem = std::move(why);
  }
  return out;
}

}  // namespace

std::string cutText(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back up over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string boundedName(std::string_view name) {
  // Only the start of a long name is copied: the hash reads the rest where it lies.
  std::string kept(name.substr(0, kMaxNameBytes + 4));
  text::sanitizeUTF8(kept, 0);
  if (name.size() <= kMaxNameBytes && kept.size() <= kMaxNameBytes) return kept;
  // FNV-1a over the whole name, folded to 32 bits: stable across runs, so a long name keeps its
  // component after a restart.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  const auto folded = static_cast<std::uint32_t>(hash ^ (hash >> 32));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string mark = "\xE2\x80\xA6#";  // U+2026, the ellipsis
  for (int shift = 28; shift >= 0; shift -= 4) mark.push_back(kDigits[(folded >> shift) & 0xF]);
  std::string out = cutText(std::move(kept), kMaxNameBytes - mark.size());
  out += mark;
  return out;
}

State levelState(long long level, State warn) {
  switch (level) {
    case 0:
      return State::ready;
    case 1:
      return warn;
    case 2:
      return State::offline;
    default:
      return State::unknown;
  }
}

std::optional<int> base64Level(std::string_view text) {
  // One byte is two digits and two pad characters; the second digit's low four bits are unused
  // and must be zero.
  if (text.size() != 4 || text[2] != '=' || text[3] != '=') return std::nullopt;
  const int high = base64Digit(text[0]);
  const int low = base64Digit(text[1]);
  if (high < 0 || low < 0 || (low & 0x0F) != 0) return std::nullopt;
  return (high << 2) | (low >> 4);
}

Message readMessage(std::string_view text, std::string_view topic, State warn) {
  const std::string one(topic);
  return readMessage(text, std::span<const std::string>(&one, 1), warn);
}

Message readMessage(std::string_view text, std::span<const std::string> topics, State warn) {
  // Only the pages that parsing writes become resident.
  Room room;
  if (room.data() == nullptr) return refuse("no memory to read a message");
  bj::monotonic_resource arena(static_cast<unsigned char*>(room.data()), kParseRoom,
                               bj::get_null_resource());
  bj::parse_options options;
  options.allow_invalid_utf8 = true;  // names are repaired below, as the agent's reader does
  try {
    boost::system::error_code ec;
    bj::value doc = bj::parse(bj::string_view(text.data(), text.size()), ec, &arena, options);
    if (ec) return refuse("not JSON: " + ec.message());
    return readParsed(doc, topics, warn);
  } catch (const std::bad_alloc&) {
    return refuse("a message too large to read");
  } catch (const std::exception& e) {
    return refuse(std::string("unreadable: ") + e.what());
  }
}

}  // namespace velmora::diagnostics
