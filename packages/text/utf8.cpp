/*
 * Decodes, checks, encodes and repairs UTF-8. decodeRune() holds the rules for well-formed
 * sequences, and validUTF8() and sanitizeUTF8() step through text by the length it returns, so
 * they agree on what is valid.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace text {

// s must not be empty, as the first byte is read unchecked. An invalid sequence has length 1, so
// callers go on at the very next byte.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kReplacementChar, 1, false};
  // The allowed range of the second byte depends on the first; the others are always 80..BF.
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    // A lower second byte would encode a value under 0x800, which fits in two bytes; the limit for
    // F0 does the same for values under 0x10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return bad;
    lo = 0x80;
    hi = 0xBF;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    c = (c << 6) | (b & 0x3F);
  }
  return {c, n, true};
}

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip ASCII eight bytes at a time: most text is plain ASCII.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      // memcpy is used because the position need not be aligned for a 64-bit read.
      std::memcpy(&word, s.data() + i, 8);
      // A byte outside ASCII has its top bit set, so one mask tests all eight. The ASCII bytes
      // before it are then passed singly below.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

// c is not checked, so callers must pass a valid code point. 0x20AC takes the three-byte branch
// and gives E2 82 AC.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// start must not exceed s.size(); the bytes before it are neither checked nor changed.
void sanitizeUTF8(std::string& s, std::size_t start) {
  const std::string_view view(s.data() + start, s.size() - start);
  if (validUTF8(view)) return;
  // view points into s, so the repaired text is built separately and s is changed only after the
  // loop.
  std::string fixed;
  // The extra half is an estimate: a bad byte grows to the three bytes of U+FFFD, and the string
  // can still grow beyond it.
  fixed.reserve(view.size() + view.size() / 2);
  for (std::size_t i = 0; i < view.size();) {
    const Rune r = decodeRune(view.substr(i));
    if (r.valid) {
      fixed.append(view.data() + i, r.length);
    } else {
      appendUTF8(fixed, kReplacementChar);
    }
    i += r.length;
  }
  s.resize(start);
  s += fixed;
}

}  // namespace text
