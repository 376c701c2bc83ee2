#pragma once

#include <string>
#include <string_view>

namespace router {

// cleanPath puts a still percent-encoded path that begins with "/" into clean form: repeated
// slashes become one, "." segments are dropped and a ".." segment removes the one before it (both
// recognised after decoding, so "%2E%2E" counts), never climbing above the root. A path that ends
// in "/", "." or ".." keeps or gains a trailing slash. The segments that stay keep their encoding.
std::string cleanPath(std::string_view rawPath);

}  // namespace router
