#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "errors/error.hpp"

namespace jsonlog {

// Attr is one key and value of a log event. It refers to its key and text without copying them,
// so it is meant to be built inside the logging call.
struct Attr {
  std::string_view key;
  std::variant<std::string_view, std::uint64_t, errors::Error> value;
};

inline Attr textAttr(std::string_view key, std::string_view value) { return {key, value}; }
inline Attr uintAttr(std::string_view key, std::uint64_t value) { return {key, value}; }
// errorAttr is written as the error's whole text, its causes included.
inline Attr errorAttr(std::string_view key, errors::Error value) { return {key, std::move(value)}; }

}  // namespace jsonlog
