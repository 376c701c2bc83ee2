#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace files {

// readFile reads the whole file at path, however large. Its error reads "<op> <path>: <reason>",
// with the operation that failed (open or read), the path as given and the system's reason in
// lower case, for example "open /x/y.json: no such file or directory".
errors::Result<std::string> readFile(std::string_view path);

// readRegularFile is readFile for callers that must never block: it reads only a regular file and
// refuses anything else (a pipe, a device, a socket) with "read <path>: not a regular file" before
// reading a byte, so a path naming a FIFO or an endless device cannot stall or exhaust the caller.
// A directory gives the same "read <path>: is a directory" as readFile; everything else, including
// the contents of a regular file and every other error, is exactly as readFile gives it.
errors::Result<std::string> readRegularFile(std::string_view path);

}  // namespace files
