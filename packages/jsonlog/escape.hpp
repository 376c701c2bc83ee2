#pragma once

#include <string>
#include <string_view>

namespace jsonlog {

// appendQuoted appends text to out as a JSON string in the escaping of log lines: quote and
// backslash escaped, \n \r \t, other control bytes as \u00xx, each invalid UTF-8 byte replaced by
// U+FFFD, U+2028 and U+2029 escaped, everything else (also "<", ">", "&", 0x7F) unchanged.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace jsonlog
