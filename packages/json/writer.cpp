#include "json/writer.hpp"

#include <array>

#include "json/utf8.hpp"

namespace json::detail {
namespace {

// kPlain marks the ASCII bytes that go out unchanged.
constexpr auto kPlain = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void appendUnicodeEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(c >> 12) & 0xf];
  out += kHex[(c >> 8) & 0xf];
  out += kHex[(c >> 4) & 0xf];
  out += kHex[c & 0xf];
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet written
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && kPlain[c]) {
      ++i;
      continue;
    }
    Rune r{c, 1, true};
    if (c >= 0x80) {
      r = decodeRune(s.substr(i));
      if (r.valid && r.value != 0x2028 && r.value != 0x2029) {
        i += r.length;
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        appendUnicodeEscape(out, r.value);  // U+FFFD for an invalid byte
    }
    i += r.length;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

errors::MaybeError appendTime(std::string& out, walltime::Time t, std::string_view key) {
  const std::int64_t year = t.year();
  if (year < 0 || year > 9999) {
    std::string text;
    if (!key.empty()) text.append(key).append(": ");
    text += "cannot write a timestamp in year " + std::to_string(year) + " (outside 0000..9999)";
    return errors::Error(std::move(text));
  }
  out += '"';
  walltime::appendRFC3339(out, t, 0);
  out += '"';
  return std::nullopt;
}

}  // namespace json::detail
