#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json::impl {

// FoldRun maps the code points lo, lo+stride, ... hi to themselves plus delta.
struct FoldRun {
  char32_t lo;
  char32_t hi;
  std::int32_t stride;
  std::int32_t delta;
};

extern const FoldRun kFoldRuns[];
extern const std::size_t kFoldRunCount;

// simpleFold maps a code point to its Unicode simple case folding.
char32_t simpleFold(char32_t c);

// equalFold reports whether a and b are equal under Unicode simple case folding; invalid UTF-8
// bytes compare as themselves.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace json::impl
