#pragma once

#include <cstddef>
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
//
// A file of more than maxBytes bytes is refused with "read <path>: file larger than <maxBytes>
// bytes", by its reported size before reading and by what it yields while reading (files such as
// those of /proc report a size of 0), and at most maxBytes bytes of memory are taken for it.
errors::Result<std::string> readRegularFile(std::string_view path, std::size_t maxBytes);

// isTooLarge reports whether err is the refusal of readRegularFile(path, maxBytes) for a file
// larger than maxBytes.
bool isTooLarge(const errors::Error& err, std::string_view path, std::size_t maxBytes);

}  // namespace files
