#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace files {

// readFile reads the whole file at path, however large. Its error reads "<op> <path>: <reason>",
// with the operation that failed (open or read), the path as given and the system's reason in
// lower case, for example "open /x/y.json: no such file or directory".
errors::Result<std::string> readFile(std::string_view path);

}  // namespace files
