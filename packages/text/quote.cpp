/*
 * Appends text to a string as a quoted JSON string. appendJSONString() scans for bytes that need
 * an escape and copies the stretches between them in one piece; a table per style, built at
 * compile time, decides for ASCII, and decodeRune() for the rest.
 */
#include "text/quote.hpp"

#include <array>
#include <cstddef>

#include "text/utf8.hpp"

namespace text {
namespace {

// plainBytes marks the ASCII bytes that a style writes unchanged.
constexpr std::array<bool, 128> plainBytes(QuoteStyle style) {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  plain['"'] = plain['\\'] = false;
  if (style == QuoteStyle::body) plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}
constexpr auto kPlainBody = plainBytes(QuoteStyle::body);
constexpr auto kPlainLog = plainBytes(QuoteStyle::log);

// Writes exactly four digits, so c must not exceed 0xFFFF. The characters escaped here stay below
// that, as longer valid ones are copied unchanged.
void appendUnicodeEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(c >> 12) & 0xf];
  out += kHex[(c >> 8) & 0xf];
  out += kHex[(c >> 4) & 0xf];
  out += kHex[c & 0xf];
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, QuoteStyle style) {
  const auto& plain = style == QuoteStyle::body ? kPlainBody : kPlainLog;
  const bool shortControls = style == QuoteStyle::body;
  // Room for the text and two quotes; escapes can make it grow further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet written
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && plain[c]) {
      ++i;
      continue;
    }
    Rune r{c, 1, true};
    if (c >= 0x80) {
      r = decodeRune(s.substr(i));
      // U+2028 and U+2029 are valid but still need an escape; other valid characters join the
      // pending stretch.
      if (r.valid && r.value != 0x2028 && r.value != 0x2029) {
        i += r.length;
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    // For a byte from 0x80 up c is only the lead byte, which matches no case, so the default
    // branch works with the decoded r.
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
        if (shortControls) {
          out += "\\b";
        } else {
          appendUnicodeEscape(out, c);
        }
        break;
      case '\f':
        if (shortControls) {
          out += "\\f";
        } else {
          appendUnicodeEscape(out, c);
        }
        break;
      default:
        if (!r.valid && style == QuoteStyle::log) {
          appendUTF8(out, kReplacementChar);
        } else {
          appendUnicodeEscape(out, r.value);  // U+FFFD for an invalid byte
        }
    }
    // An invalid sequence advances by one byte, so each bad byte gets its own replacement.
    i += r.length;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

}  // namespace text
