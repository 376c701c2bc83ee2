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
#include "walltime/time.hpp"

namespace json::impl {

// Kind is the JSON kind of a value, as error texts name it.
enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

class Decoder;

// Value is the start of one value of the document as a member receives it: its kind and, for a
// scalar, its content. text holds a string's decoded text or a number as written; a member may
// take the text over.
struct Value {
  Kind kind;
  bool boolean;
  std::string& text;
};

struct Ops;

// Sink is where one value of the document goes: an object of some member type and the operations
// that fill it. A sink without a target discards the value.
struct Sink {
  void* target = nullptr;
  const Ops* ops = nullptr;
};

// Ops fill an object of one C++ type from the document's events, so that the event handler needs
// no knowledge of the record's types.
struct Ops {
  // start takes a value whole when it is a scalar; for an array or an object it readies the
  // target to receive the elements or members that follow. A value of the wrong kind is refused.
  errors::MaybeError (*start)(void* target, Value& value, const Decoder& at);
  // child gives the sink of an array's next element or of the object member named key; for a
  // member it sets step to the name that error texts use, which stays valid until the member ends.
  // Types that take no array or object have none.
  Sink (*child)(void* target, std::string_view key, std::string_view& step);
};

// decodeDocument checks the syntax of the whole document while it feeds every value to root; a
// syntax error anywhere is reported before any decoding fault.
errors::MaybeError decodeDocument(std::string_view document, Sink root);

// mismatch builds "<path>: expected <expected>, got <kind of got>".
errors::Error mismatch(const Decoder& at, std::string_view expected, Kind got);
// matchField picks the field for a key: an exact match first, else one equal under case folding.
// It returns -1 when no field matches.
int matchField(const std::string_view* keys, std::size_t count, std::string_view key);

errors::MaybeError decodeString(Value& value, std::string& out, const Decoder& at);
errors::MaybeError decodeBool(const Value& value, bool& out, const Decoder& at);
errors::MaybeError decodeSigned(const Value& value, std::int64_t min, std::int64_t max,
                                std::int64_t& out, const Decoder& at);
errors::MaybeError decodeUnsigned(const Value& value, std::uint64_t max, std::uint64_t& out,
                                  const Decoder& at);
errors::MaybeError decodeTime(const Value& value, walltime::Time& out, const Decoder& at);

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
const Ops* opsFor();

template <class T>
errors::MaybeError startValue(void* target, Value& value, const Decoder& at) {
  T& out = *static_cast<T*>(target);
  if constexpr (IsOptional<T>::value) {
    if (value.kind == Kind::Null) {
      out.reset();
      return std::nullopt;
    }
    if (!out) out.emplace();
    return startValue<typename T::value_type>(&*out, value, at);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(value, out, at);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBool(value, out, at);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (value.kind == Kind::Null) return std::nullopt;
    std::int64_t v = 0;
    if (auto err = decodeSigned(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                v, at)) {
      return err;
    }
    out = static_cast<T>(v);
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    if (value.kind == Kind::Null) return std::nullopt;
    std::uint64_t v = 0;
    if (auto err = decodeUnsigned(value, std::numeric_limits<T>::max(), v, at)) return err;
    out = static_cast<T>(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, walltime::Time>) {
    return decodeTime(value, out, at);
  } else if constexpr (IsVector<T>::value) {
    if (value.kind != Kind::Null && value.kind != Kind::Array) {
      return mismatch(at, "an array", value.kind);
    }
    // A later array replaces an earlier one whole.
    out.clear();
    return std::nullopt;
  } else if constexpr (IsStringMap<T>::value) {
    if (value.kind == Kind::Null) {
      out.clear();
      return std::nullopt;
    }
    // Members add to those of an earlier object under the same key.
    if (value.kind != Kind::Object) return mismatch(at, "an object", value.kind);
    return std::nullopt;
  } else if constexpr (Record<T>) {
    // A later object merges into the record member by member.
    if (value.kind != Kind::Null && value.kind != Kind::Object) {
      return mismatch(at, "an object", value.kind);
    }
    return std::nullopt;
  } else {
    static_assert(kUnsupported<T>, "json::decode does not support this member type");
  }
}

template <class T>
Sink recordMember(T& record, std::string_view key, std::string_view& step) {
  static constexpr auto fields = jsonFields(static_cast<const T*>(nullptr));
  constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(fields)>>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  const int which = matchField(keys.data(), n, key);
  Sink sink;
  auto pick = [&](const auto& field) {
    using Member = std::remove_cvref_t<decltype(record.*(field.member))>;
    step = field.key;
    sink = {&(record.*(field.member)), opsFor<Member>()};
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((which == static_cast<int>(I) ? pick(std::get<I>(fields)) : void()), ...);
  }
  (std::make_index_sequence<n>{});
  return sink;
}

template <class T>
Sink childOf(void* target, std::string_view key, std::string_view& step) {
  T& out = *static_cast<T*>(target);
  if constexpr (IsOptional<T>::value) {
    return childOf<typename T::value_type>(&*out, key, step);
  } else if constexpr (IsVector<T>::value) {
    out.emplace_back();
    return {&out.back(), opsFor<typename T::value_type>()};
  } else if constexpr (IsStringMap<T>::value) {
    // Each member's value starts afresh, even when an earlier object had the same name.
    auto [it, added] = out.try_emplace(std::string(key));
    if (!added) it->second = typename T::mapped_type{};
    step = it->first;
    return {&it->second, opsFor<typename T::mapped_type>()};
  } else {
    return recordMember(out, key, step);
  }
}

template <class T>
constexpr bool takesChildren() {
  if constexpr (IsOptional<T>::value) {
    return takesChildren<typename T::value_type>();
  } else {
    return IsVector<T>::value || IsStringMap<T>::value || Record<T>;
  }
}

template <class T>
constexpr Ops makeOps() {
  if constexpr (takesChildren<T>()) {
    return {&startValue<T>, &childOf<T>};
  } else {
    return {&startValue<T>, nullptr};
  }
}

template <class T>
const Ops* opsFor() {
  static constexpr Ops ops = makeOps<T>();
  return &ops;
}

}  // namespace json::impl

namespace json {

template <Record T>
errors::MaybeError decode(std::string_view document, T& record) {
  // Decoding works on a copy so that a document refused for any reason leaves the record as it
  // was.
  T staged = record;
  if (auto err = impl::decodeDocument(document, {&staged, impl::opsFor<T>()})) return err;
  record = std::move(staged);
  return std::nullopt;
}

}  // namespace json
