#pragma once

#include <string>

#include "errors/error.hpp"
#include "json/fields.hpp"

namespace json {

// encode appends value as compact JSON to out: record fields in declared order, every field
// written, an absent optional/list/map as null, map members in byte-wise key order, "<", ">", "&",
// U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd, timestamps as RFC 3339 in UTC.
// A timestamp whose year lies outside 0000..9999 is an error; out is then left unchanged.
// Supported value kinds are those of json::decode plus std::vector and std::map without optional.
template <class T>
errors::MaybeError encode(std::string& out, const T& value);

}  // namespace json

#include "json/writer_impl.hpp"
