/*
 * Turns one scalar of the document into the C++ value a member holds, picks the field for a key,
 * and words the refusals. startValue in the header calls the decode functions, which write their
 * output only once the checks have passed and otherwise return an error led by the decoder's path.
 * They keep no state of their own, so that path must be read while the decoder still stands at the
 * value.
 */
#include <charconv>

#include "json/casefold.hpp"
#include "json/decoder.hpp"
#include "json/reader.hpp"

namespace json::impl {
namespace {

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

errors::Error mismatchText(const Decoder& at, std::string_view expected, std::string_view got) {
  std::string text = at.path();
  if (!text.empty()) text += ": ";
  text += "expected ";
  text += expected;
  text += ", got ";
  text += got;
  return errors::Error(std::move(text));
}

// Keeps error texts short whatever the document holds: a 49-digit number is shown as its first 40
// characters and "...".
std::string numberText(std::string_view text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

// Judges the spelling, not the value: 80.0 and 8e1 are whole numbers but do not count as integers
// here.
bool isInteger(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::string integerRange(std::int64_t min, std::uint64_t max) {
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

errors::Error mismatch(const Decoder& at, std::string_view expected, Kind got) {
  return mismatchText(at, expected, describe(got));
}

int matchField(const std::string_view* keys, std::size_t count, std::string_view key) {
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // Folding is tried only after the whole list has no exact match. In a single merged loop "VALUE"
  // would stop at a field "value" listed before it. Among several folded matches the first listed
  // wins.
  for (std::size_t i = 0; i < count; ++i) {
    if (equalFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

errors::MaybeError decodeString(Value& value, std::string& out, const Decoder& at) {
  if (value.kind == Kind::Null) return std::nullopt;
  if (value.kind != Kind::String) return mismatch(at, "a string", value.kind);
  // The decoder clears its text before each value, so a swap hands over a long text uncopied.
  out.swap(value.text);
  return std::nullopt;
}

errors::MaybeError decodeBool(const Value& value, bool& out, const Decoder& at) {
  if (value.kind == Kind::Null) return std::nullopt;
  if (value.kind != Kind::Boolean) return mismatch(at, "a boolean", value.kind);
  out = value.boolean;
  return std::nullopt;
}

// startValue deals with null before calling this; a null passed in would be refused as a mismatch.
// max must not be negative, because the range text casts it to unsigned.
errors::MaybeError decodeSigned(const Value& value, std::int64_t min, std::int64_t max,
                                std::int64_t& out, const Decoder& at) {
  const auto expected = [&] { return integerRange(min, static_cast<std::uint64_t>(max)); };
  if (value.kind != Kind::Number) return mismatch(at, expected(), value.kind);
  const std::string_view text = value.text;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so 80.0 yields 80 with text left over.
  // A number beyond 64 bits sets ec, while 128 for an 8-bit member parses and fails against max.
  if (!isInteger(text) || ec != std::errc() || end != text.data() + text.size() || v < min ||
      v > max) {
    return mismatchText(at, expected(), numberText(text));
  }
  out = v;
  return std::nullopt;
}

errors::MaybeError decodeUnsigned(const Value& value, std::uint64_t max, std::uint64_t& out,
                                  const Decoder& at) {
  const auto expected = [&] { return integerRange(0, max); };
  if (value.kind != Kind::Number) return mismatch(at, expected(), value.kind);
  const std::string_view text = value.text;
  std::uint64_t v = 0;
  // from_chars refuses a minus sign for an unsigned type, so "-0" fails here too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!isInteger(text) || ec != std::errc() || end != text.data() + text.size() || v > max) {
    return mismatchText(at, expected(), numberText(text));
  }
  out = v;
  return std::nullopt;
}

errors::MaybeError decodeTime(const Value& value, walltime::Time& out, const Decoder& at) {
  if (value.kind == Kind::Null) return std::nullopt;
  if (value.kind != Kind::String) {
    return mismatch(at, "an RFC 3339 timestamp string", value.kind);
  }
  auto parsed = walltime::parseRFC3339(value.text);
  if (!parsed.ok()) {
    const std::string where = at.path();
    // At the root the path is empty, so the timestamp error goes out without a prefix.
    if (where.empty()) return parsed.error;
    return errors::Error::wrap(where, *parsed.error);
  }
  out = parsed.value;
  return std::nullopt;
}

}  // namespace json::impl
