/*
 * Keeps header fields in a plain list in the order they were added and finds them by a linear
 * search that ignores ASCII case. Changes and lookups share one name comparison, so a field added
 * under one spelling is found, replaced or erased under another.
 */
#include "httpcore/headers.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "text/ascii.hpp"

namespace httpcore {

bool equalFold(std::string_view a, std::string_view b) { return text::equalFoldASCII(a, b); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first field keeps its place, so setting a header never reorders the others.
  first->first.assign(name);
  first->second.assign(value);
  // The removal starts after first, which now bears the same name and would otherwise be removed
  // too.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return equalFold(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Made in place: no temporary strings to move from.
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                       std::forward_as_tuple(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalFold(f.first, name); }),
                fields_.end());
}

// The view points into the stored string, so it must not be used after the list changes.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

bool Headers::hasToken(std::string_view name, std::string_view token) const {
  for (const Field& f : fields_) {
    if (!equalFold(f.first, name)) continue;
    std::string_view rest = f.second;
    // "Keep-Alive, Upgrade" is cut at index 10, which leaves " Upgrade" for the next round. The
    // last item has no comma, and the break leaves before comma + 1 could wrap around.
    for (std::size_t comma = 0; comma != std::string_view::npos; rest.remove_prefix(comma + 1)) {
      comma = rest.find(',');
      if (equalFold(trimBlanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
    }
  }
  return false;
}

}  // namespace httpcore
