#pragma once

#include <string>
#include <string_view>

namespace text {

// QuoteStyle is one of the two JSON string escapings written here. Both escape the quote, the
// backslash, \n \r \t, other control bytes as \u00xx, and U+2028 and U+2029; 0x7F goes out as is.
enum class QuoteStyle {
  // body: also "<", ">" and "&" as \u003c \u003e \u0026, \b and \f in their short forms, and each
  // byte that is not part of well-formed UTF-8 as the escape \ufffd.
  body,
  // log: "<", ">" and "&" unchanged, \b and \f as \u0008 and \u000c, and each byte that is not
  // part of well-formed UTF-8 as the character U+FFFD itself.
  log,
};

// appendJSONString appends s to out as a quoted JSON string in the given style.
void appendJSONString(std::string& out, std::string_view s, QuoteStyle style);

}  // namespace text
