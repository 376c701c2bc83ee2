/*
 * Checks the exact bytes that encode produces, from single scalars to a record combining many
 * value kinds, and decodes one result to compare it with its source. Success cases mostly go
 * through a helper that returns the text; failure cases call encode directly with text already in
 * the output, to see that it survives.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace writertest {

struct Part {
  std::string Name;
  std::optional<bool> Ok;
  friend bool operator==(const Part&, const Part&) = default;
};

// Found by argument-dependent lookup, so it must stay in the namespace of Part. The order of this
// tuple, not of the struct, sets the order of the output.
constexpr auto jsonFields(const Part*) {
  return std::make_tuple(json::field("name", &Part::Name), json::field("ok", &Part::Ok));
}

struct Report {
  std::int64_t Version = 0;
  std::string Status;
  std::optional<std::map<std::string, std::string>> States;
  std::optional<std::vector<std::string>> Tags;
  std::uint16_t Port = 0;
  bool Live = false;
  walltime::Time At;
  Part Main;
  std::vector<Part> Parts;
  std::map<std::string, std::int32_t> Counts;
  friend bool operator==(const Report&, const Report&) = default;
};

constexpr auto jsonFields(const Report*) {
  return std::make_tuple(
      json::field("version", &Report::Version), json::field("status", &Report::Status),
      json::field("states", &Report::States), json::field("tags", &Report::Tags),
      json::field("port", &Report::Port), json::field("live", &Report::Live),
      json::field("at", &Report::At), json::field("main", &Report::Main),
      json::field("parts", &Report::Parts), json::field("counts", &Report::Counts));
}

}  // namespace writertest

namespace json {
namespace {

using walltime::Time;
using writertest::Part;
using writertest::Report;

// The message operand err->text() is evaluated only when the expectation fails, that is, when err
// holds a value.
std::string encoded(const auto& value) {
  std::string out;
  const auto err = encode(out, value);
  EXPECT_FALSE(err.has_value()) << err->text();
  return out;
}

TEST(EncodeTest, RecordFieldsInDeclaredOrderAndAbsentAsNull) {
  Report r;
  // Absent optionals give null, while the empty Parts and Counts give [] and {}.
  EXPECT_EQ(encoded(r),
            R"({"version":0,"status":"","states":null,"tags":null,"port":0,"live":false,)"
            R"("at":"0001-01-01T00:00:00Z","main":{"name":"","ok":null},"parts":[],"counts":{}})");

  r.Version = -1;
  r.Status = "ready";
  // Comes out as Zeta, controller, rosbridge, since Z (0x5A) sorts below the lowercase letters.
  r.States = std::map<std::string, std::string>{
      {"rosbridge", "ready"}, {"controller", "ready"}, {"Zeta", "offline"}};
  // Present but empty, so [] is expected where the unset list above gave null.
  r.Tags = std::vector<std::string>{};
  r.Port = 65535;
  r.Live = true;
  r.At = Time::fromCivil(2024, 3, 9, 7, 5, 3, 120'000'000);
  r.Main = {"m", false};
  r.Parts = {Part{"a", true}, Part{}};
  r.Counts = {{"x", -5}};
  EXPECT_EQ(
      encoded(r),
      R"({"version":-1,"status":"ready",)"
      R"("states":{"Zeta":"offline","controller":"ready","rosbridge":"ready"},)"
      R"("tags":[],"port":65535,"live":true,"at":"2024-03-09T07:05:03.12Z",)"
      R"("main":{"name":"m","ok":false},"parts":[{"name":"a","ok":true},{"name":"","ok":null}],)"
      R"("counts":{"x":-5}})");
}

// The 64-bit extremes fill twenty characters, and the 8-bit values must come out as digits
// although their types are character types.
TEST(EncodeTest, Scalars) {
  EXPECT_EQ(encoded(std::int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(encoded(std::uint64_t{UINT64_MAX}), "18446744073709551615");
  EXPECT_EQ(encoded(std::int8_t{-128}), "-128");
  EXPECT_EQ(encoded(std::uint8_t{255}), "255");
  EXPECT_EQ(encoded(true), "true");
  EXPECT_EQ(encoded(std::optional<int>{}), "null");
  EXPECT_EQ(encoded(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(encoded(std::string_view("sv")), R"("sv")");
}

TEST(EncodeTest, MapKeysInByteOrder) {
  // The empty key sorts first, and "a" comes before its extension "a\x01". The byte 0xC3 must
  // compare as unsigned to land after ~ (0x7E).
  const std::map<std::string, std::string> m = {
      {"b", "1"}, {"a", "2"}, {"B", "3"}, {"\xC3\xA9", "4"}, {"~", "5"}, {"", "6"}, {"a\x01", "7"}};
  EXPECT_EQ(encoded(m),
            "{\"\":\"6\",\"B\":\"3\",\"a\":\"2\",\"a\\u0001\":\"7\",\"b\":\"1\",\"~\":\"5\","
            "\"\xC3\xA9\":\"4\"}");
}

TEST(EncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;  // without the quotes
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"/", "/"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1f\x0b", "\\u0001\\u001f\\u000b"},
      {"\x7f", "\x7f"},
      {"<script>&amp;", "\\u003cscript\\u003e\\u0026amp;"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\\ufffdb"},
      {"\xC3", "\\ufffd"},
      {"\xE2\x82", "\\ufffd\\ufffd"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\x80x", "\\ufffdx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.in), "\"" + c.want + "\"") << c.in;
  }
}

TEST(EncodeTest, Timestamps) {
  struct Case {
    Time t;
    const char* want;
  };
  // Fractions lose their trailing zeros and vanish when zero: 500,000,000 ns becomes .5. Years 0
  // and 9999 are the inclusive limits.
  const Case cases[] = {
      {Time::fromCivil(2024, 3, 9, 7, 5, 3, 0), R"("2024-03-09T07:05:03Z")"},
      {Time::fromCivil(2024, 3, 9, 7, 5, 3, 1), R"("2024-03-09T07:05:03.000000001Z")"},
      {Time::fromCivil(2024, 3, 9, 7, 5, 3, 500'000'000), R"("2024-03-09T07:05:03.5Z")"},
      {Time::fromCivil(2024, 3, 9, 7, 5, 3, 123'456'780), R"("2024-03-09T07:05:03.12345678Z")"},
      {Time::fromCivil(9999, 12, 31, 23, 59, 59, 999'999'999),
       R"("9999-12-31T23:59:59.999999999Z")"},
      {Time::fromCivil(0, 1, 1, 0, 0, 0, 0), R"("0000-01-01T00:00:00Z")"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.t), c.want);
}

TEST(EncodeTest, YearOutsideRangeIsAnErrorAndLeavesOutputUnchanged) {
  struct Case {
    Time t;
    const char* wantError;
  };
  const Case cases[] = {
      {Time::fromCivil(10000, 1, 1, 0, 0, 0, 0),
       "at: cannot write a timestamp in year 10000 (outside 0000..9999)"},
      {Time::fromCivil(-1, 12, 31, 23, 59, 59, 0),
       "at: cannot write a timestamp in year -1 (outside 0000..9999)"},
  };
  for (const Case& c : cases) {
    Report r;
    r.Status = "x";
    r.At = c.t;
    std::string out = "before";
    // The timestamp is the seventh field, so six have already been appended when the error arises
    // and must be taken back.
    const auto err = encode(out, r);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), c.wantError);
    EXPECT_EQ(out, "before");
  }
  // Here the first time encodes and the second fails, with no field name around them.
  std::string out = "[";
  ASSERT_TRUE(
      encode(out, std::vector<Time>{Time(), Time::fromCivil(10000, 1, 1, 0, 0, 0, 0)}).has_value());
  EXPECT_EQ(out, "[");
}

TEST(EncodeTest, AppendsToOutput) {
  std::string out = "prefix:";
  ASSERT_FALSE(encode(out, Part{"n", true}).has_value());
  EXPECT_EQ(out, R"(prefix:{"name":"n","ok":true})");
}

// Covers details that could be lost on the way: empty strings as opposed to null, single
// nanoseconds, and characters written as escapes.
TEST(EncodeTest, RoundTrip) {
  Report r;
  r.Version = 1;
  r.Status = "a \"quoted\" <text> & \xE2\x80\xA8 \x01";
  r.States = std::map<std::string, std::string>{{"x", "y"}, {"\xC3\xA9", ""}};
  r.Tags = std::vector<std::string>{"", "t"};
  r.Port = 8080;
  r.Live = true;
  r.At = Time::fromCivil(2024, 3, 9, 7, 5, 3, 987'654'321);
  r.Main = {"m", std::nullopt};
  r.Parts = {Part{"p", false}};
  r.Counts = {{"c", 3}};
  const std::string text = encoded(r);
  Report back;
  const auto err = decode(text, back);
  ASSERT_FALSE(err.has_value()) << err->text();
  EXPECT_TRUE(back == r) << text;
}

}  // namespace
}  // namespace json
