#include <charconv>

#include "json/casefold.hpp"
#include "json/reader.hpp"

namespace json::detail {
namespace {

bool plainKey(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// appendQuotedKey writes a key that is not a plain name as ["..."], bounded and with control
// bytes escaped, so that an error text stays one readable line.
void appendQuotedKey(std::string& out, std::string_view key) {
  constexpr std::size_t kMax = 64;
  out += "[\"";
  for (std::size_t i = 0; i < key.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (key.size() > kMax) out += "...";
  out += "\"]";
}

std::string numberText(const Tree& tree, const Node& node) {
  constexpr std::size_t kMax = 40;
  const std::string_view text = tree.text(node);
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

bool isInteger(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::string integerRange(std::int64_t min, std::uint64_t max) {
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

std::string formatPath(const Path* path) {
  std::vector<const Path*> steps;
  for (const Path* p = path; p != nullptr; p = p->parent) steps.push_back(p);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Path& p = **it;
    if (p.index != kNoIndex) {
      out += '[';
      out += std::to_string(p.index);
      out += ']';
    } else if (plainKey(p.key)) {
      if (!out.empty()) out += '.';
      out += p.key;
    } else {
      appendQuotedKey(out, p.key);
    }
  }
  return out;
}

errors::Error mismatch(const Path* path, std::string_view expected, std::string_view got) {
  std::string text = formatPath(path);
  if (!text.empty()) text += ": ";
  text += "expected ";
  text += expected;
  text += ", got ";
  text += got;
  return errors::Error(std::move(text));
}

std::string_view describe(const Node& node) {
  switch (node.kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

int matchField(const std::string_view* keys, std::size_t count, std::string_view key) {
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (equalFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

errors::MaybeError decodeString(const Tree& tree, const Node& node, std::string& out,
                                const Path* path) {
  if (node.kind == Kind::Null) return std::nullopt;
  if (node.kind != Kind::String) return mismatch(path, "a string", describe(node));
  out.assign(tree.text(node));
  return std::nullopt;
}

errors::MaybeError decodeBool(const Node& node, bool& out, const Path* path) {
  if (node.kind == Kind::Null) return std::nullopt;
  if (node.kind != Kind::Boolean) return mismatch(path, "a boolean", describe(node));
  out = node.boolean;
  return std::nullopt;
}

errors::MaybeError decodeSigned(const Tree& tree, const Node& node, std::int64_t min,
                                std::int64_t max, std::int64_t& out, const Path* path) {
  const auto expected = [&] { return integerRange(min, static_cast<std::uint64_t>(max)); };
  if (node.kind != Kind::Number) return mismatch(path, expected(), describe(node));
  const std::string_view text = tree.text(node);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!isInteger(text) || ec != std::errc() || end != text.data() + text.size() || v < min ||
      v > max) {
    return mismatch(path, expected(), numberText(tree, node));
  }
  out = v;
  return std::nullopt;
}

errors::MaybeError decodeUnsigned(const Tree& tree, const Node& node, std::uint64_t max,
                                  std::uint64_t& out, const Path* path) {
  const auto expected = [&] { return integerRange(0, max); };
  if (node.kind != Kind::Number) return mismatch(path, expected(), describe(node));
  const std::string_view text = tree.text(node);
  std::uint64_t v = 0;
  // from_chars refuses a minus sign for an unsigned type, so "-0" fails here too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!isInteger(text) || ec != std::errc() || end != text.data() + text.size() || v > max) {
    return mismatch(path, expected(), numberText(tree, node));
  }
  out = v;
  return std::nullopt;
}

errors::MaybeError decodeTime(const Tree& tree, const Node& node, walltime::Time& out,
                              const Path* path) {
  if (node.kind == Kind::Null) return std::nullopt;
  if (node.kind != Kind::String) {
    return mismatch(path, "an RFC 3339 timestamp string", describe(node));
  }
  auto parsed = walltime::parseRFC3339(tree.text(node));
  if (!parsed.ok()) {
    const std::string where = formatPath(path);
    if (where.empty()) return parsed.error;
    return errors::Error::wrap(where, *parsed.error);
  }
  out = parsed.value;
  return std::nullopt;
}

}  // namespace json::detail
