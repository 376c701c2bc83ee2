/*
 * Pins down what json::decode accepts, keeps, merges and refuses, using tables of documents run
 * against small record types. Each record type has a jsonFields overload in its own namespace,
 * which decode finds by argument-dependent lookup. Acceptance cases apply the wanted edits to a
 * copy of the starting record and compare whole records; refusal cases check the error text or
 * that the record is unchanged. The last tests feed very deep, very long and random documents. A
 * new Doc member needs an entry in jsonFields to be decoded and a line in filled() to be covered
 * by the keep and clear cases.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace readertest {

// The nested record. Name and Count keep their value on null, while the optional Flag is cleared
// by it, so one object can show both behaviours.
struct Inner {
  std::string Name;
  std::int32_t Count = 0;
  std::optional<bool> Flag;
  // The defaulted comparison covers each member, so one added later is compared without further
  // work.
  friend bool operator==(const Inner&, const Inner&) = default;
};

constexpr auto jsonFields(const Inner*) {
  return std::make_tuple(json::field("name", &Inner::Name), json::field("count", &Inner::Count),
                         json::field("flag", &Inner::Flag));
}

// Its members between them reach the branches of startValue: text, boolean, signed and unsigned
// integers of several widths, timestamp, record, optional, list and map.
struct Doc {
  std::string Text;
  bool On = false;
  std::int64_t Big = 0;
  std::uint16_t Port = 0;
  std::uint64_t U64 = 0;
  std::int8_t Small = 0;
  std::string Kind;
  std::string MyKey;
  walltime::Time At;
  Inner Child;
  std::optional<Inner> MaybeChild;
  std::optional<std::vector<std::string>> List;
  std::optional<std::map<std::string, std::string>> Map;
  std::optional<std::int32_t> MaybeNum;
  std::optional<std::vector<std::int32_t>> Nums;
  // A list without std::optional around it: null can only empty it, so absent and empty look the
  // same here, unlike List and Nums.
  std::vector<Inner> Items;
  friend bool operator==(const Doc&, const Doc&) = default;
};

// Some keys are chosen for the folding cases: "kind" and "small" begin with letters that have
// non-ASCII fold partners, and "my_key" shows that an underscore is never folded away.
constexpr auto jsonFields(const Doc*) {
  return std::make_tuple(json::field("text", &Doc::Text), json::field("on", &Doc::On),
                         json::field("big", &Doc::Big), json::field("port", &Doc::Port),
                         json::field("u64", &Doc::U64), json::field("small", &Doc::Small),
                         json::field("kind", &Doc::Kind), json::field("my_key", &Doc::MyKey),
                         json::field("at", &Doc::At), json::field("child", &Doc::Child),
                         json::field("maybeChild", &Doc::MaybeChild),
                         json::field("list", &Doc::List), json::field("map", &Doc::Map),
                         json::field("maybeNum", &Doc::MaybeNum), json::field("nums", &Doc::Nums),
                         json::field("items", &Doc::Items));
}

// Twins has two keys that differ only in letter case, to show that an exact match wins.
struct Twins {
  std::string Lower;
  std::string Upper;
};

// The order matters: a key such as "Value" equals neither name exactly and goes to the first one
// listed, Lower.
constexpr auto jsonFields(const Twins*) {
  return std::make_tuple(json::field("value", &Twins::Lower), json::field("VALUE", &Twins::Upper));
}

}  // namespace readertest

namespace json {
namespace {

using readertest::Doc;
using readertest::Inner;
using walltime::Time;

// filled is a record with every field set, to show what a document keeps, clears or merges.
Doc filled() {
  // The values differ from those of an empty Doc, so a member that is wrongly reset shows up in
  // the comparison.
  Doc d;
  d.Text = "old";
  d.On = true;
  d.Big = 7;
  d.Port = 80;
  d.U64 = 9;
  d.Small = -3;
  d.Kind = "oldkind";
  d.MyKey = "oldkey";
  d.At = Time::fromCivil(2020, 1, 2, 3, 4, 5, 0);
  d.Child = {"c", 1, true};
  d.MaybeChild = Inner{"m", 2, false};
  // The list, map and number list each hold one element, enough to tell replacing from adding: a
  // later list drops "x", a later map keeps "k".
  d.List = std::vector<std::string>{"x"};
  d.Map = std::map<std::string, std::string>{{"k", "v"}};
  d.MaybeNum = 4;
  d.Nums = std::vector<std::int32_t>{1};
  d.Items = {Inner{"i", 3, std::nullopt}};
  return d;
}

// expect names only the differences from the starting record. Whatever it leaves alone is thereby
// required to stay as it was.
struct DecodeCase {
  const char* name;
  std::string doc;
  bool fromFilled;                   // start from filled() rather than an empty record
  std::function<void(Doc&)> expect;  // turns the starting record into the wanted one
};

TEST(DecodeTest, Accepts) {
  const DecodeCase cases[] = {
      {"null document keeps everything", "null", true, [](Doc&) {}},
      {"null document on empty record", " null ", false, [](Doc&) {}},
      {"empty object", "{}", true, [](Doc&) {}},
      {"every field",
       R"({"text":"t","on":true,"big":-9223372036854775808,"port":65535,
           "u64":18446744073709551615,"small":127,"kind":"k","my_key":"mk",
           "at":"2024-03-09T07:05:03.5Z","child":{"name":"n","count":-2147483648,"flag":false},
           "maybeChild":{"count":5},"list":["a","b"],"map":{"b":"2","a":"1"},"maybeNum":0,
           "nums":[1,-2,3],"items":[{"name":"x"},{}]})",
       false,
       [](Doc& d) {
         // The numbers sit on the edges of their types where possible: the lowest int64, the
         // highest uint64 and uint16, 127 for int8 and the lowest int32.
         d.Text = "t";
         d.On = true;
         d.Big = INT64_MIN;
         d.Port = 65535;
         d.U64 = UINT64_MAX;
         d.Small = 127;
         d.Kind = "k";
         d.MyKey = "mk";
         // The last argument is in nanoseconds, so the fraction .5 becomes 500'000'000.
         d.At = Time::fromCivil(2024, 3, 9, 7, 5, 3, 500'000'000);
         d.Child = {"n", INT32_MIN, false};
         // The optional starts empty and is filled with a default Inner before its members arrive,
         // hence the empty name and the absent flag.
         d.MaybeChild = Inner{"", 5, std::nullopt};
         d.List = std::vector<std::string>{"a", "b"};
         d.Map = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
         d.MaybeNum = 0;
         d.Nums = std::vector<std::int32_t>{1, -2, 3};
         // The element {} still counts: childOf appends a default Inner before the object's
         // members are read.
         d.Items = {Inner{"x", 0, std::nullopt}, Inner{}};
       }},
      {"null keeps text, number, boolean, timestamp and record",
       R"({"text":null,"on":null,"big":null,"port":null,"small":null,"at":null,"child":null})",
       true, [](Doc&) {}},
      {"null clears optional, list and map",
       R"({"maybeChild":null,"list":null,"map":null,"maybeNum":null,"nums":null,"items":null})",
       true,
       [](Doc& d) {
         // An optional takes null itself and resets, so the null never reaches the type inside it.
         d.MaybeChild.reset();
         d.List.reset();
         d.Map.reset();
         d.MaybeNum.reset();
         d.Nums.reset();
         // Items has no optional to reset; the vector branch accepts null and clears the elements.
         d.Items.clear();
       }},
      {"null inside a record member keeps it", R"({"child":{"name":null,"flag":null}})", true,
       [](Doc& d) { d.Child.Flag.reset(); }},
      {"empty array is a present empty list", R"({"list":[],"nums":[]})", false,
       [](Doc& d) {
         // The optional is engaged first and the vector inside is then cleared, so [] leaves a
         // present list where null would leave none.
         d.List = std::vector<std::string>{};
         d.Nums = std::vector<std::int32_t>{};
       }},
      {"empty object is a present empty map", R"({"map":{}})", false,
       [](Doc& d) { d.Map = std::map<std::string, std::string>{}; }},
      {"null list element is the empty text", R"({"list":["a",null,"b"]})", false,
       [](Doc& d) {
         // childOf appends an empty string before the value is seen, and null then leaves that
         // string untouched. The element is therefore kept rather than skipped, and the positions
         // of later ones hold.
         d.List = std::vector<std::string>{"a", "", "b"};
       }},
      {"null number element is zero", R"({"nums":[null,2]})", false,
       [](Doc& d) {
         // The same holds for numbers: the appended element starts at 0 and null does not change
         // it.
         d.Nums = std::vector<std::int32_t>{0, 2};
       }},
      {"null map member is present and empty", R"({"map":{"a":null}})", false,
       [](Doc& d) {
         // The member is inserted when its key is read, before its value, so null leaves it
         // present with an empty text.
         d.Map = std::map<std::string, std::string>{{"a", ""}};
       }},
      {"later scalar wins", R"({"text":"a","text":"b","port":1,"port":2,"on":true,"on":false})",
       false,
       [](Doc& d) {
         // On is set to true and then to false, which is also its starting value, so it needs no
         // line here.
         d.Text = "b";
         d.Port = 2;
       }},
      {"later list replaces", R"({"list":["a","b"],"list":["c"]})", true,
       [](Doc& d) { d.List = std::vector<std::string>{"c"}; }},
      {"later list replaces even when empty", R"({"nums":[1,2],"nums":[]})", false,
       [](Doc& d) { d.Nums = std::vector<std::int32_t>{}; }},
      {"later record merges member by member",
       R"({"child":{"name":"x","count":1},"child":{"count":2}})", false,
       [](Doc& d) {
         // The second object names only count, so the name from the first one survives.
         d.Child = {"x", 2, std::nullopt};
       }},
      {"record merges into the value it had", R"({"child":{"count":9}})", true,
       [](Doc& d) { d.Child.Count = 9; }},
      {"optional record merges", R"({"maybeChild":{"name":"x"},"maybeChild":{"flag":true}})", true,
       [](Doc& d) {
         // Three sources meet: the name comes from the first object, the flag from the second, and
         // count 2 from filled().
         d.MaybeChild = Inner{"x", 2, true};
       }},
      {"later map adds members", R"({"map":{"a":"1","b":"2"},"map":{"b":"3","c":"4"}})", true,
       [](Doc& d) {
         // "k" comes from filled(), "a" from the first object and "c" from the second; "b" is in
         // both and ends with the later value.
         d.Map = std::map<std::string, std::string>{{"k", "v"}, {"a", "1"}, {"b", "3"}, {"c", "4"}};
       }},
      {"null between two maps clears the first", R"({"map":{"a":"1"},"map":null,"map":{"b":"2"}})",
       false,
       [](Doc& d) {
         // Null resets the optional, so the third value starts a new map and "a" is gone.
         d.Map = std::map<std::string, std::string>{{"b", "2"}};
       }},
      {"keys in other letter case", R"({"TEXT":"a","On":true,"pORT":8,"MAYBECHILD":{"NAME":"n"}})",
       false,
       [](Doc& d) {
         d.Text = "a";
         d.On = true;
         d.Port = 8;
         // Folding applies at each record level: MAYBECHILD is matched in Doc and NAME in Inner.
         d.MaybeChild = Inner{"n", 0, std::nullopt};
       }},
      {"Kelvin sign folds to k, long s to s", R"({"\u212Aind":"k","\u017Fmall":3})", false,
       [](Doc& d) {
         // U+212A folds to k, which makes the first key "kind"; U+017F folds to s, which makes the
         // second "small". Folding that covered ASCII alone would ignore both keys.
         d.Kind = "k";
         d.Small = 3;
       }},
      {"folding also applies to raw UTF-8 keys", "{\"\xE2\x84\xAAIND\":\"k\"}", false,
       [](Doc& d) { d.Kind = "k"; }},
      {"hyphen and underscore are significant",
       R"({"my-key":"a","mykey":"b","myKey":"c","MY_KEY":"d"})", false,
       [](Doc& d) { d.MyKey = "d"; }},
      {"map member names are kept exactly", R"({"map":{"Ready":"1","ready":"2","\u212A":"3"}})",
       false,
       [](Doc& d) {
         // Map names are data, not field names, so matchField is not used on them. "Ready" and
         // "ready" stay apart, and the Kelvin sign keeps its three UTF-8 bytes instead of becoming
         // k.
         d.Map = std::map<std::string, std::string>{
             {"Ready", "1"}, {"ready", "2"}, {"\xE2\x84\xAA", "3"}};
       }},
      {"unknown keys ignored whatever they hold",
       R"({"zzz":{"a":[1,2.5e300,{"b":null}],"c":"x"},"text":"t","text2":5,"":0})", false,
       [](Doc& d) { d.Text = "t"; }},
      {"field names inside an ignored value are not fields",
       R"({"pad":{"text":"x","port":"bad","child":{"count":1}},"zzz":[{"on":1},[{"text":"y"}]],)"
       R"("text":"t"})",
       false, [](Doc& d) { d.Text = "t"; }},
      {"unknown keys inside records and list elements",
       R"({"child":{"zzz":{"count":5},"name":"n"},"items":[{"zzz":[{"name":1}]},{"count":2}],)"
       R"("map":{"a":"1"},"port":3})",
       false,
       [](Doc& d) {
         // Child.Count stays 0 because the count of 5 lies under the ignored "zzz". The name after
         // it must still land in Child, which shows that skipping ends exactly where the ignored
         // value does.
         d.Child.Name = "n";
         // The name inside the first element's ignored list is a number, which would be refused if
         // it were taken for Inner's name.
         d.Items = {Inner{}, Inner{"", 2, std::nullopt}};
         d.Map = std::map<std::string, std::string>{{"a", "1"}};
         d.Port = 3;
       }},
      {"key with escaped NUL matches nothing", R"({"te\u0000xt":"x"})", true, [](Doc&) {}},
      {"white space around the value", " \t\r\n{\"text\" : \"t\" } \n\t ", false,
       [](Doc& d) { d.Text = "t"; }},
      {"escapes", R"({"text":"\"\\\/\b\f\n\r\t\u00e9\u20AC"})", false,
       [](Doc& d) { d.Text = "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC"; }},
      {"invalid UTF-8 bytes each become U+FFFD",
       "{\"text\":\"a\xFF"
       "b\xC3\",\"list\":[\"\xE2\x82\",\"\xED\xA0\x80\",\"\xC0\x80\",\"\xF4\x90\x80\x80\"]}",
       false,
       [](Doc& d) {
         // The lone 0xFF gives one replacement character, and so does 0xC3, whose second byte
         // never comes because the string ends there.
         d.Text = "a\uFFFDb\uFFFD";
         // One replacement stands for one bad byte, not for one bad sequence: two for the cut-off
         // E2 82, three for the encoded surrogate ED A0 80, two for the overlong C0 80 and four
         // for F4 90 80 80, which lies beyond U+10FFFF.
         d.List = std::vector<std::string>{"\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD",
                                           "\uFFFD\uFFFD\uFFFD\uFFFD"};
       }},
      {"valid UTF-8 kept", "{\"text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", false,
       [](Doc& d) { d.Text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; }},
      {"invalid UTF-8 in a map key", "{\"map\":{\"a\xFF\":\"1\"}}", false,
       [](Doc& d) {
         // Repair applies to names as well, so the map is keyed by the replaced text and not by
         // the raw bytes.
         d.Map = std::map<std::string, std::string>{{"a\uFFFD", "1"}};
       }},
      {"invalid UTF-8 in a field key does not match", "{\"text\xFF\":\"x\"}", false, [](Doc&) {}},
      {"unpaired surrogate escapes become U+FFFD",
       R"({"list":["\ud800","\udc00","\ud800x","\ud800\u0041","\udbff\udfff","\ud800\ud800\udc00","\\ud800","\uDC00\uD800","\ud800\\"]})",
       false,
       [](Doc& d) {
         d.List = std::vector<std::string>{"\uFFFD",  "\uFFFD",       "\uFFFDx",
                                           "\uFFFDA", "\U0010FFFF",   "\uFFFD\U00010000",
                                           "\\ud800", "\uFFFD\uFFFD", "\uFFFD\\"};
       }},
      {"unpaired surrogate in a key", R"({"map":{"\udc00":"x"}})", false,
       [](Doc& d) {
         d.Map = std::map<std::string, std::string>{{"\uFFFD", "x"}};
       }},
      {"integer bounds", R"({"small":-128,"port":0,"u64":0,"big":9223372036854775807})", true,
       [](Doc& d) {
         // Both ends of a range are accepted. -128 and 9223372036854775807 are the last values
         // that fit; WrongKindOrRange has the neighbours just outside.
         d.Small = -128;
         d.Port = 0;
         d.U64 = 0;
         d.Big = INT64_MAX;
       }},
      {"minus zero is a signed zero", R"({"big":-0,"small":-0})", true,
       [](Doc& d) {
         // from_chars reads -0 as 0 for a signed type. For unsigned members the same spelling is
         // refused, as the port case in WrongKindOrRange shows.
         d.Big = 0;
         d.Small = 0;
       }},
      {"timestamp offset changes only the notation", R"({"at":"2024-03-09T09:05:03+02:00"})", false,
       [](Doc& d) { d.At = Time::fromCivil(2024, 3, 9, 7, 5, 3, 0); }},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Doc got = c.fromFilled ? filled() : Doc{};
    // The copy must be taken before decode changes got, since the edits in expect are relative to
    // the starting record.
    Doc want = got;
    c.expect(want);
    const auto err = decode(c.doc, got);
    // The streamed text is evaluated only when the assertion fails, so err is never dereferenced
    // while it is empty.
    ASSERT_FALSE(err.has_value()) << err->text();
    // This compares whole records but prints no values on failure; the EXPECT_EQ lines below
    // repeat three members to show what differed.
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got.Text, want.Text);
    EXPECT_EQ(got.List, want.List);
    EXPECT_EQ(got.Map, want.Map);
  }
}

TEST(DecodeTest, ExactKeyMatchBeatsFolding) {
  struct Case {
    const char* doc;
    const char* lower;
    const char* upper;
  };
  // In the first document the keys come in reverse order, so the match cannot depend on position.
  // In the last one "value" sets Lower to "l", "Value" folds to the first field and overwrites it
  // with "x", and "VALUE" reaches Upper exactly.
  const Case cases[] = {
      {R"({"VALUE":"u","value":"l"})", "l", "u"},
      {R"({"Value":"x"})", "x", ""},
      {R"({"value":"l","Value":"x","VALUE":"u"})", "x", "u"},
  };
  for (const Case& c : cases) {
    // A new record for each document keeps values of an earlier case from passing for results of
    // this one.
    readertest::Twins t;
    ASSERT_FALSE(decode(c.doc, t).has_value()) << c.doc;
    EXPECT_EQ(t.Lower, c.lower) << c.doc;
    EXPECT_EQ(t.Upper, c.upper) << c.doc;
  }
}

// doc is a std::string because some documents contain a NUL byte, which a plain C string could not
// carry.
struct ErrorCase {
  std::string doc;
  std::string want;  // the whole error text
};

// ASSERT_TRUE returns from this helper alone, so a document that is wrongly accepted skips the
// remaining cases of its table, while a wrong text lets them run.
void expectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    Doc d;
    const auto err = decode(c.doc, d);
    ASSERT_TRUE(err.has_value()) << c.doc;
    EXPECT_EQ(err->text(), c.want) << c.doc;
  }
}

TEST(DecodeTest, WrongKindOrRange) {
  // Shared by the cases for int32 members, whose expected range is the same wherever they sit in
  // the record.
  const std::string i32 = "an integer from -2147483648 to 2147483647";
  // Paths use the declared key, so "PORT" is reported as port. List elements count from 0, and a
  // map name with a space is shown in brackets and quotes. Refusals of the document's own
  // top-level value have no path and start at "expected".
  expectErrors({
      {R"({"port":"80"})", "port: expected an integer from 0 to 65535, got a string"},
      {R"({"PORT":"80"})", "port: expected an integer from 0 to 65535, got a string"},
      {R"({"port":70000})", "port: expected an integer from 0 to 65535, got 70000"},
      {R"({"port":65536})", "port: expected an integer from 0 to 65535, got 65536"},
      {R"({"port":-1})", "port: expected an integer from 0 to 65535, got -1"},
      {R"({"port":-0})", "port: expected an integer from 0 to 65535, got -0"},
      {R"({"port":80.0})", "port: expected an integer from 0 to 65535, got 80.0"},
      {R"({"port":8e1})", "port: expected an integer from 0 to 65535, got 8e1"},
      {R"({"port":1E0})", "port: expected an integer from 0 to 65535, got 1E0"},
      {R"({"port":true})", "port: expected an integer from 0 to 65535, got a boolean"},
      {R"({"port":[]})", "port: expected an integer from 0 to 65535, got an array"},
      {R"({"small":128})", "small: expected an integer from -128 to 127, got 128"},
      {R"({"big":9223372036854775808})",
       "big: expected an integer from -9223372036854775808 to 9223372036854775807, got "
       "9223372036854775808"},
      {R"({"big":-9223372036854775809})",
       "big: expected an integer from -9223372036854775808 to 9223372036854775807, got "
       "-9223372036854775809"},
      {R"({"u64":18446744073709551616})",
       "u64: expected an integer from 0 to 18446744073709551615, got 18446744073709551616"},
      {R"({"big":1234567890123456789012345678901234567890123456789})",
       "big: expected an integer from -9223372036854775808 to 9223372036854775807, got "
       "1234567890123456789012345678901234567890..."},
      {R"({"text":1})", "text: expected a string, got a number"},
      {R"({"text":{}})", "text: expected a string, got an object"},
      {R"({"on":"true"})", "on: expected a boolean, got a string"},
      {R"({"on":0})", "on: expected a boolean, got a number"},
      {R"({"list":["a",1]})", "list[1]: expected a string, got a number"},
      {R"({"list":{}})", "list: expected an array, got an object"},
      {R"({"list":"a"})", "list: expected an array, got a string"},
      {R"({"nums":[1,2.5]})", "nums[1]: expected " + i32 + ", got 2.5"},
      {R"({"map":{"a":1}})", "map.a: expected a string, got a number"},
      {R"({"map":{"a b":true}})", "map[\"a b\"]: expected a string, got a boolean"},
      {R"({"map":[]})", "map: expected an object, got an array"},
      {R"({"child":[]})", "child: expected an object, got an array"},
      {R"({"child":{"count":"x"}})", "child.count: expected " + i32 + ", got a string"},
      {R"({"child":{"flag":"yes"}})", "child.flag: expected a boolean, got a string"},
      {R"({"maybeChild":5})", "maybeChild: expected an object, got a number"},
      {R"({"maybeNum":"5"})", "maybeNum: expected " + i32 + ", got a string"},
      {R"({"items":[{},{"name":5}]})", "items[1].name: expected a string, got a number"},
      {R"({"items":[{"zzz":[{"name":5}]},{"zzz":{},"name":5}]})",
       "items[1].name: expected a string, got a number"},
      {R"({"items":[{},7]})", "items[1]: expected an object, got a number"},
      {R"({"map":{"a":"1","b c":{"x":1}}})", "map[\"b c\"]: expected a string, got an object"},
      {R"({"at":5})", "at: expected an RFC 3339 timestamp string, got a number"},
      {R"({"at":"2024-03-09T07:05:03"})",
       "at: invalid RFC 3339 timestamp \"2024-03-09T07:05:03\": missing zone designator (\"Z\" "
       "or an offset such as +02:00)"},
      {R"({"at":""})",
       "at: invalid RFC 3339 timestamp \"\": expected the form YYYY-MM-DDTHH:MM:SS followed by a "
       "zone designator"},
      {"[]", "expected an object, got an array"},
      {"\"x\"", "expected an object, got a string"},
      {"5", "expected an object, got a number"},
      {"true", "expected an object, got a boolean"},
  });
}

TEST(DecodeTest, SyntaxErrorsCarryTheByteOffset) {
  // Offsets count bytes from 0. An incomplete document reports its length, as 12 does for the
  // unclosed "abc"; an exponent out of range reports where the number starts, not where the
  // exponent is. Strings with a NUL are built with an explicit length, because the conversion from
  // a C string would stop at that byte.
  expectErrors({
      {"", "invalid JSON at byte offset 0: unexpected end of document"},
      {"   \n", "invalid JSON at byte offset 4: unexpected end of document"},
      {"{", "invalid JSON at byte offset 1: unexpected end of document"},
      {R"({"text":"abc)", "invalid JSON at byte offset 12: unexpected end of document"},
      {R"({"a":1,})", "invalid JSON at byte offset 7: unexpected character '}'"},
      {R"([1,2,])", "invalid JSON at byte offset 5: unexpected character ']'"},
      {R"({"a" 1})", "invalid JSON at byte offset 5: unexpected character '1'"},
      {R"({'a':1})", "invalid JSON at byte offset 1: unexpected character '''"},
      {R"({a:1})", "invalid JSON at byte offset 1: unexpected character 'a'"},
      {R"({"a":01})", "invalid JSON at byte offset 6: unexpected character '1'"},
      {R"({"a":+1})", "invalid JSON at byte offset 5: unexpected character '+'"},
      {R"({"a":.5})", "invalid JSON at byte offset 5: unexpected character '.'"},
      {R"({"a":1.})", "invalid JSON at byte offset 7: unexpected character '}'"},
      {R"({"a":NaN})", "invalid JSON at byte offset 5: unexpected character 'N'"},
      {R"({"a":"\x"})", "invalid JSON at byte offset 7: unexpected character 'x'"},
      {R"({"a":"\u12g4"})", "invalid JSON at byte offset 10: expected four hex digits after \\u"},
      {"{\"a\":\"x\ny\"}", "invalid JSON at byte offset 7: unexpected byte 0x0a"},
      {std::string("{\"a\0b\":1}", 9), "invalid JSON at byte offset 3: unexpected byte 0x00"},
      {std::string("{\"a\":1}\0", 8),
       "invalid JSON at byte offset 7: unexpected byte 0x00 after the top-level value"},
      {"// c\n{}", "invalid JSON at byte offset 0: unexpected character '/'"},
      {"{} x", "invalid JSON at byte offset 3: unexpected character 'x' after the top-level value"},
      {"{}{}", "invalid JSON at byte offset 2: unexpected character '{' after the top-level value"},
      {"null null",
       "invalid JSON at byte offset 5: unexpected character 'n' after the top-level value"},
      {"\xEF\xBB\xBF{}", "invalid JSON at byte offset 0: unexpected byte 0xef"},
      {R"({"a":[1e99999999999]})", "invalid JSON at byte offset 6: number exponent out of range"},
      {R"({"a":-2.5E-2147483648})", "invalid JSON at byte offset 5: number exponent out of range"},
      {R"([1,2e+99999999999,3])", "invalid JSON at byte offset 3: number exponent out of range"},
      // A decoding fault earlier in the document does not hide a syntax error later on.
      {R"({"port":"x",})", "invalid JSON at byte offset 12: unexpected character '}'"},
  });
}

TEST(DecodeTest, DecodingFaultLeavesRecordUnchanged) {
  // In each document at least one good value comes before the bad one, so decoding has already
  // stored something by the time it fails. Writing straight into the caller's record would leave
  // that value behind.
  const char* const docs[] = {
      R"({"text":"new","list":["a"],"map":{"z":"1"},"port":"x"})",
      R"({"nums":[5,6,"x"]})",
      R"({"maybeChild":{"name":"new","count":1.5}})",
      R"({"items":[{"name":"new"},{"flag":0}]})",
  };
  for (const char* doc : docs) {
    Doc d = filled();
    ASSERT_TRUE(decode(doc, d).has_value()) << doc;
    // Comparing with a fresh filled() covers all members, including those the document never
    // mentions.
    EXPECT_TRUE(d == filled()) << doc;
  }
}

TEST(DecodeTest, SyntaxErrorLeavesRecordUnchanged) {
  Doc d = filled();
  // Text and port are both valid and complete before the document breaks off, so the check below
  // would notice if either had reached the caller's record.
  ASSERT_TRUE(decode(R"({"text":"new","port":1,)", d).has_value());
  EXPECT_TRUE(d == filled());
}

// Builds a closed nest: depth 2 gives [[]].
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(DecodeTest, NestingDepth) {
  struct Case {
    const char* name;
    std::string doc;
    std::string wantError;  // empty when the document is accepted
  };
  // The enclosing object counts as a level, so 9999 arrays inside it reach exactly 10000 and pass,
  // and one more is refused.
  const std::string tooDeep = "exceeds maximum nesting depth 10000";
  const Case cases[] = {
      {"10000 levels inside an ignored key", "{\"deep\":" + nestedArrays(9999) + "}", ""},
      {"10001 levels", "{\"deep\":" + nestedArrays(10000) + "}", tooDeep},
      {"100000 arrays", nestedArrays(100000), tooDeep},
      {"100000 unclosed arrays", std::string(100000, '['), tooDeep},
      {"deep objects",
       [] {
         std::string s;
         // The objects are never closed, so the depth has to be refused on the way down; reading
         // to the end would report an unexpected end of document instead.
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }(),
       tooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    const auto err = decode(c.doc, d);
    if (c.wantError.empty()) {
      EXPECT_FALSE(err.has_value()) << err->text();
    } else {
      ASSERT_TRUE(err.has_value());
      // Only the part about the limit is looked for, so these cases do not fix the wording around
      // it.
      EXPECT_NE(err->text().find(c.wantError), std::string::npos) << err->text();
    }
  }
}

TEST(DecodeTest, LongDocument) {
  // 50 MiB, used twice: once under a field that takes it and once under a key that is skipped,
  // which makes the document a little over 100 MiB.
  const std::string payload(50 * 1024 * 1024, 'a');
  const std::string doc = "{\"text\":\"" + payload + "\",\"zzz\":\"" + payload + "\"}";
  Doc d;
  ASSERT_FALSE(decode(doc, d).has_value());
  // Comparing sizes keeps a failure readable; comparing the strings would print the payloads.
  EXPECT_EQ(d.Text.size(), payload.size());
}

TEST(DecodeTest, ManySmallValues) {
  std::string doc = "{\"nums\":[";
  // The comma precedes each number but the first, since a trailing one would be a syntax error.
  for (int i = 0; i < 1'000'000; ++i) doc += i == 0 ? "7" : ",7";
  doc += "]}";
  Doc d;
  ASSERT_FALSE(decode(doc, d).has_value());
  // This must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(d.Nums.has_value());
  EXPECT_EQ(d.Nums->size(), 1'000'000u);
}

// Garbage of every kind gets an error or a result, never a crash or a hang.
TEST(DecodeTest, Garbage) {
  // With a fixed seed the generator yields the same sequence on each run, so a failing round can
  // be repeated.
  std::mt19937 rng(12345);
  // Includes a lone surrogate escape, a null element, a map, a timestamp and nested records, so
  // that cuts and mutations strike many different decoding paths.
  const std::string valid =
      R"({"text":"t\u00e9\ud800","port":80,"list":["a",null],"map":{"a":"b"},)"
      R"("child":{"count":1},"at":"2024-03-09T07:05:03Z","items":[{"flag":true}]})";
  {
    // The base document must itself be accepted; otherwise the prefix check below would pass
    // without proving anything.
    Doc d;
    ASSERT_FALSE(decode(valid, d).has_value());
  }
  // Every proper prefix of a valid document is incomplete.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    // n runs from the empty document to one byte short of the whole. The outer object closes only
    // with the last byte, so no shorter cut can be complete.
    Doc d;
    EXPECT_TRUE(decode(valid.substr(0, n), d).has_value()) << n;
  }
  // Random bytes and mutations of the valid document.
  const std::string alphabet = "{}[]\":,\\u0123456789abcdefnulltrue-+.eE \t\n\xFF\xC3\xED\x00";
  for (int round = 0; round < 3000; ++round) {
    std::string doc;
    // The 3000 rounds split evenly into 1000 of each kind: raw bytes, JSON-like characters and
    // damaged copies of the valid document.
    switch (round % 3) {
      case 0:
        // The length is drawn once, from 0 to 63, and the loop counts it down. The cast keeps the
        // low byte of each draw, so all byte values can occur.
        for (int i = rng() % 64; i > 0; --i) doc += static_cast<char>(rng());
        break;
      case 1:
        for (int i = rng() % 64; i > 0; --i) doc += alphabet[rng() % alphabet.size()];
        break;
      default:
        doc = valid;
        // Makes one to four replacements and keeps the length. A draw may hit the same place twice
        // or put back the same character, so the result can still be valid.
        for (int i = 1 + rng() % 4; i > 0; --i) {
          doc[rng() % doc.size()] = alphabet[rng() % alphabet.size()];
        }
    }
    // Neither outcome is asserted, as some of these documents may decode; the round passes if the
    // call returns.
    Doc d;
    (void)decode(doc, d);
  }
}

}  // namespace
}  // namespace json
