/*
 * Handles the two JSON scalars that need no template, quoted strings and timestamps; a timestamp's
 * year is checked before anything reaches out.
 */
#include "json/writer.hpp"

#include "text/quote.hpp"

namespace json::impl {

void appendQuoted(std::string& out, std::string_view s) {
  text::appendJSONString(out, s, text::QuoteStyle::body);
}

errors::MaybeError appendTime(std::string& out, walltime::Time t, std::string_view key) {
  const std::int64_t year = t.year();
  // An empty key, as for a top-level value, leaves the message without a prefix.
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

}  // namespace json::impl
