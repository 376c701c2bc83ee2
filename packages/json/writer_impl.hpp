/*
 * Turns a C++ value into JSON text by picking one branch of encodeValue at compile time from the
 * value's type and recursing into optionals, vectors, maps and records. Each level appends to the
 * same string. The first error ends the walk and is passed up with the partial text still in
 * place; encode, the entry point, notes the starting length and cuts back to it.
 */
#pragma once

#include <charconv>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "errors/error.hpp"
#include "json/fields.hpp"
#include "walltime/time.hpp"

namespace json::impl {

// appendQuoted writes s as a JSON string with the escapes that HTTP bodies need.
void appendQuoted(std::string& out, std::string_view s);
// appendTime writes t as an RFC 3339 string in UTC; a year outside 0000..9999 is an error.
errors::MaybeError appendTime(std::string& out, walltime::Time t, std::string_view key);

template <class T>
struct IsWriteOptional : std::false_type {};
template <class T>
struct IsWriteOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsWriteVector : std::false_type {};
template <class T, class A>
struct IsWriteVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsWriteMap : std::false_type {};
template <class T, class C, class A>
struct IsWriteMap<std::map<std::string, T, C, A>> : std::true_type {};

// Depends on T so that the static_assert fires only when encodeValue is instantiated with an
// unsupported type.
template <class T>
inline constexpr bool kUnwritable = false;

// encodeValue writes value; key names the innermost record field or map member for errors.
template <class T>
errors::MaybeError encodeValue(std::string& out, const T& value, std::string_view key) {
  if constexpr (IsWriteOptional<T>::value) {
    if (!value) {
      out += "null";
      return std::nullopt;
    }
    return encodeValue(out, *value, key);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    appendQuoted(out, std::string_view(value));
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is an integral type too, so it has to be matched before the integer branch.
    out += value ? "true" : "false";
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    // A 64-bit integer needs at most 20 characters, as in -9223372036854775808, so to_chars has
    // room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, walltime::Time>) {
    return appendTime(out, value, key);
  } else if constexpr (IsWriteVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      // Elements keep the vector's key, so an error names the field but not the index.
      if (auto err = encodeValue(out, element, key)) return err;
    }
    out += ']';
    return std::nullopt;
  } else if constexpr (IsWriteMap<T>::value) {
    // std::map with the default order keeps keys sorted byte by byte.
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value) {
      if (!first) out += ',';
      first = false;
      appendQuoted(out, name);
      out += ':';
      // The member's name replaces key: a bad time under "b" in field "a" is reported as "b: ...".
      if (auto err = encodeValue(out, member, name)) return err;
    }
    out += '}';
    return std::nullopt;
  } else if constexpr (Record<T>) {
    out += '{';
    errors::MaybeError err;
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            // The comma fold below cannot stop early, so after an error the remaining fields are
            // skipped here.
            if (err) return;
            if (!first) out += ',';
            first = false;
            appendQuoted(out, f.key);
            out += ':';
            err = encodeValue(out, value.*(f.member), f.key);
          };
          (one(field), ...);
        },
        jsonFields(static_cast<const T*>(nullptr)));
    if (err) return err;
    out += '}';
    return std::nullopt;
  } else {
    static_assert(kUnwritable<T>, "json::encode does not support this value type");
  }
}

}  // namespace json::impl

namespace json {

template <class T>
errors::MaybeError encode(std::string& out, const T& value) {
  // out may already hold text: with 10 bytes before the call, a failure cuts it back to those 10.
  const std::size_t mark = out.size();
  auto err = impl::encodeValue(out, value, {});
  if (err) out.resize(mark);
  return err;
}

}  // namespace json
