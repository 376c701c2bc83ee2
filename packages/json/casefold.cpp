#include "json/casefold.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace json::impl {

using text::decodeRune;
using text::Rune;

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const FoldRun* end = kFoldRuns + kFoldRunCount;
  // The last run that starts at or before c is the only one that can hold it.
  const FoldRun* it =
      std::upper_bound(kFoldRuns, end, c, [](char32_t v, const FoldRun& r) { return v < r.lo; });
  if (it == kFoldRuns) return c;
  --it;
  if (c > it->hi || (c - it->lo) % static_cast<char32_t>(it->stride) != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (simpleFold(ca) != simpleFold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const Rune ra = decodeRune(a.substr(i));
    const Rune rb = decodeRune(b.substr(j));
    if (!ra.valid || !rb.valid) {
      // A broken byte only equals the same broken byte.
      if (ra.valid != rb.valid || ca != cb) return false;
    } else if (simpleFold(ra.value) != simpleFold(rb.value)) {
      return false;
    }
    i += ra.length;
    j += rb.length;
  }
  return i == a.size() && j == b.size();
}

}  // namespace json::impl
