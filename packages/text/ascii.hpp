#pragma once

#include <string_view>

namespace text {

// equalFoldASCII reports whether a and b are equal when ASCII letters are compared without case,
// as HTTP field names and tokens are; other bytes must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace text
