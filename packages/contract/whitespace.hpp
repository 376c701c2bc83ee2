#pragma once

#include <string_view>

namespace contract {

// TrimSpace returns text without leading and trailing Unicode white space (UTF-8); bytes that are
// not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view text);

// IsBlank reports whether text holds nothing but Unicode white space.
bool IsBlank(std::string_view text);

}  // namespace contract
