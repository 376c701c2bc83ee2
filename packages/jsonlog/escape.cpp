/*
 * Forwards to the shared JSON quoting with the log style fixed.
 */
#include "jsonlog/escape.hpp"

#include "text/quote.hpp"

namespace jsonlog {

void appendQuoted(std::string& out, std::string_view s) {
  text::appendJSONString(out, s, text::QuoteStyle::log);
}

}  // namespace jsonlog
