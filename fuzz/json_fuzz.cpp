// Decodes arbitrary bytes into a record that holds every kind of field the reader supports; a
// document that decodes must encode, and its encoding must decode and encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "walltime/time.hpp"

namespace fuzzjson {

// Defines a nested record, Document, and round-trips it through the JSON reader and writer. The
// jsonFields overloads tie member names to JSON keys. The entry point decodes the input, encodes
// the result, decodes that into a fresh Document and encodes again, and any break after the first
// encoding ends in fail.
struct Part {
  std::string Name;
  std::optional<std::int32_t> Count;
  std::optional<std::map<std::string, std::string>> Labels;
};

// The pointer has no name because only its type matters: it selects the overload. A member added
// to Part needs an entry here as well.
constexpr auto jsonFields(const Part*) {
  return std::make_tuple(json::field("name", &Part::Name), json::field("count", &Part::Count),
                         json::field("labels", &Part::Labels));
}

struct Document {
  std::string Text;
  bool Flag = false;
  // The integer widths differ on purpose of coverage: 200 fits Port but not Small, whose range is
  // -128..127.
  std::int8_t Small = 0;
  std::uint16_t Port = 0;
  std::int64_t Signed = 0;
  std::uint64_t Unsigned = 0;
  walltime::Time At;
  std::optional<walltime::Time> Seen;
  Part Main;
  std::optional<bool> Maybe;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<Part>> Parts;
  std::optional<std::map<std::string, std::string>> States;
  std::optional<std::map<std::string, Part>> Named;
  // Unlike Tags and Parts, this vector is not optional, so it has no absent state apart from
  // empty.
  std::vector<std::int64_t> Numbers;
};

constexpr auto jsonFields(const Document*) {
  return std::make_tuple(
      json::field("text", &Document::Text), json::field("flag", &Document::Flag),
      json::field("small", &Document::Small), json::field("port", &Document::Port),
      json::field("signed", &Document::Signed), json::field("unsigned", &Document::Unsigned),
      json::field("at", &Document::At), json::field("seen", &Document::Seen),
      json::field("main", &Document::Main), json::field("maybe", &Document::Maybe),
      json::field("tags", &Document::Tags), json::field("parts", &Document::Parts),
      json::field("states", &Document::States), json::field("named", &Document::Named),
      json::field("numbers", &Document::Numbers));
}

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\nfirst:  %.*s\nsecond: %.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  // Aborting makes the fuzzer keep the input as a crash.
  std::abort();
}

}  // namespace fuzzjson

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzjson::Document;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Document first;
  // A true result is an error, so refused input ends the run quietly.
  if (json::decode(input, first)) return 0;
  std::string encoded;
  // Times outside the years 0000..9999 decode but have no RFC 3339 form.
  if (json::encode(encoded, first)) return 0;
  Document second;
  if (auto err = json::decode(encoded, second)) {
    fuzzjson::fail(("encoding does not decode: " + err->text()).c_str(), encoded, "");
  }
  std::string again;
  if (json::encode(again, second)) fuzzjson::fail("decoded encoding does not encode", encoded, "");
  // Compares the two encodings, not the input, whose spacing the record does not hold.
  if (again != encoded) fuzzjson::fail("encoding changed on a round trip", encoded, again);
  return 0;
}
