#pragma once

#include <string_view>

#include "errors/error.hpp"
#include "json/fields.hpp"

namespace json {

// decode reads one JSON document into record, which the caller passes zeroed.
//
// Field kinds, by C++ type of the member:
//   std::string                      text; null keeps the value
//   bool, integral types             boolean / number; integers strictly within the type's range
//   walltime::Time                   RFC 3339 text with a zone designator; null keeps the value
//   json::Record types               object, merged member by member; null keeps the value
//   std::optional<T>                 optional T; null clears
//   std::optional<std::vector<T>>    list; null clears, [] is a present empty list
//   std::optional<std::map<std::string, T>>  map; null clears, a later map adds its members
// The syntax of the whole document is checked before anything is decoded, and a document refused
// for any reason leaves the record as it was. The error names the key path and what was expected,
// for example "httpPort: expected an integer from 0 to 65535, got a string". Values under keys
// that no field takes cost no memory, however large.
template <Record T>
errors::MaybeError decode(std::string_view document, T& record);

}  // namespace json

#include "json/reader_impl.hpp"
