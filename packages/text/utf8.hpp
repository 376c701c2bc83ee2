#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Rune is one decoded UTF-8 sequence; an invalid byte decodes to U+FFFD with a length of one.
struct Rune {
  char32_t value;
  std::size_t length;
  bool valid;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// decodeRune reads the sequence at the start of s, which must not be empty.
Rune decodeRune(std::string_view s);

// validUTF8 reports whether s holds only well-formed UTF-8 (no surrogates, no overlong forms).
bool validUTF8(std::string_view s);

// appendUTF8 writes the code point c as UTF-8.
void appendUTF8(std::string& out, char32_t c);

// sanitizeUTF8 replaces, in place, every byte of s from offset start on that is not part of a
// well-formed sequence by U+FFFD.
void sanitizeUTF8(std::string& s, std::size_t start);

}  // namespace text
