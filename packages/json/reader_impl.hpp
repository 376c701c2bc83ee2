#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "json/fields.hpp"
#include "json/tree.hpp"
#include "walltime/time.hpp"

namespace json::detail {

inline constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

// Path is one step on the way from the document's root to a value, kept on the decoder's stack
// and only turned into text when an error names it.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = kNoIndex;
};

std::string formatPath(const Path* path);
// mismatch builds "<path>: expected <expected>, got <got>".
errors::Error mismatch(const Path* path, std::string_view expected, std::string_view got);
// describe names a value's kind the way an error shows it: "a string", "an array", ...
std::string_view describe(const Node& node);
// matchField picks the field for a key: an exact match first, else one equal under case folding.
// It returns -1 when no field matches.
int matchField(const std::string_view* keys, std::size_t count, std::string_view key);

errors::MaybeError decodeString(const Tree& tree, const Node& node, std::string& out,
                                const Path* path);
errors::MaybeError decodeBool(const Node& node, bool& out, const Path* path);
errors::MaybeError decodeSigned(const Tree& tree, const Node& node, std::int64_t min,
                                std::int64_t max, std::int64_t& out, const Path* path);
errors::MaybeError decodeUnsigned(const Tree& tree, const Node& node, std::uint64_t max,
                                  std::uint64_t& out, const Path* path);
errors::MaybeError decodeTime(const Tree& tree, const Node& node, walltime::Time& out,
                              const Path* path);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
errors::MaybeError decodeValue(const Tree& tree, const Node& node, T& out, const Path* path);

template <class T, class Fields, std::size_t... I>
errors::MaybeError decodeField(const Tree& tree, const Node& value, T& record, const Fields& fields,
                               std::size_t which, const Path* parent, std::index_sequence<I...>) {
  errors::MaybeError err;
  auto one = [&](const auto& field) {
    const Path path{parent, field.key, kNoIndex};
    err = decodeValue(tree, value, record.*(field.member), &path);
  };
  ((which == I ? one(std::get<I>(fields)) : void()), ...);
  return err;
}

template <class T>
errors::MaybeError decodeRecord(const Tree& tree, const Node& node, T& record, const Path* path) {
  if (node.kind == Kind::Null) return std::nullopt;
  if (node.kind != Kind::Object) return mismatch(path, "an object", describe(node));
  const auto fields = jsonFields(static_cast<const T*>(nullptr));
  constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(fields)>>;
  const auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  for (const Node* m = tree.child(node); m != nullptr; m = tree.next(*m)) {
    const int which = matchField(keys.data(), n, tree.key(*m));
    if (which < 0) continue;
    if (auto err = decodeField(tree, *m, record, fields, static_cast<std::size_t>(which), path,
                               std::make_index_sequence<n>{})) {
      return err;
    }
  }
  return std::nullopt;
}

template <class T>
errors::MaybeError decodeValue(const Tree& tree, const Node& node, T& out, const Path* path) {
  if constexpr (IsOptional<T>::value) {
    if (node.kind == Kind::Null) {
      out.reset();
      return std::nullopt;
    }
    if (!out) out.emplace();
    return decodeValue(tree, node, *out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(tree, node, out, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBool(node, out, path);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    if (node.kind == Kind::Null) return std::nullopt;
    if (auto err = decodeSigned(tree, node, std::numeric_limits<T>::min(),
                                std::numeric_limits<T>::max(), v, path)) {
      return err;
    }
    out = static_cast<T>(v);
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t v = 0;
    if (node.kind == Kind::Null) return std::nullopt;
    if (auto err = decodeUnsigned(tree, node, std::numeric_limits<T>::max(), v, path)) {
      return err;
    }
    out = static_cast<T>(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, walltime::Time>) {
    return decodeTime(tree, node, out, path);
  } else if constexpr (IsVector<T>::value) {
    if (node.kind == Kind::Null) {
      out.clear();
      return std::nullopt;
    }
    if (node.kind != Kind::Array) return mismatch(path, "an array", describe(node));
    // A later array replaces an earlier one whole.
    T list;
    std::size_t i = 0;
    for (const Node* e = tree.child(node); e != nullptr; e = tree.next(*e), ++i) {
      const Path step{path, {}, i};
      typename T::value_type value{};
      if (auto err = decodeValue(tree, *e, value, &step)) return err;
      list.push_back(std::move(value));
    }
    out = std::move(list);
    return std::nullopt;
  } else if constexpr (IsStringMap<T>::value) {
    if (node.kind == Kind::Null) {
      out.clear();
      return std::nullopt;
    }
    if (node.kind != Kind::Object) return mismatch(path, "an object", describe(node));
    // Members add to those of an earlier object under the same key; each value starts afresh.
    for (const Node* m = tree.child(node); m != nullptr; m = tree.next(*m)) {
      const Path step{path, tree.key(*m), kNoIndex};
      typename T::mapped_type value{};
      if (auto err = decodeValue(tree, *m, value, &step)) return err;
      out.insert_or_assign(std::string(tree.key(*m)), std::move(value));
    }
    return std::nullopt;
  } else if constexpr (Record<T>) {
    return decodeRecord(tree, node, out, path);
  } else {
    static_assert(kUnsupported<T>, "json::decode does not support this member type");
  }
}

}  // namespace json::detail

namespace json {

template <Record T>
errors::MaybeError decode(std::string_view document, T& record) {
  detail::Tree tree;
  if (auto err = tree.parse(document)) return err;
  return detail::decodeValue(tree, tree.root(), record, nullptr);
}

}  // namespace json
