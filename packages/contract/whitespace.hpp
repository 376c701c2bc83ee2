#pragma once

#include <string_view>

namespace contract {

// trimSpace returns text without leading and trailing Unicode white space (UTF-8); bytes that are
// not valid UTF-8 are never white space.
std::string_view trimSpace(std::string_view text);

// isBlank reports whether text holds nothing but Unicode white space.
bool isBlank(std::string_view text);

}  // namespace contract
