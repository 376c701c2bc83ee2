/*
 * Turns a response into the head of an HTTP/1.1 answer and lists the memory to write for it.
 * appendResponseHead makes two passes over the handler's fields: the first counts the most room
 * the head can need, the second writes through a moving pointer, and the string is then cut to
 * what was written. Whatever the second pass can write must be counted in the first, as the writes
 * have no bounds check. answerBuffers then puts the body's pieces behind the finished head; both
 * functions ask statusHasBody whether the status allows a body.
 */
#include "httpserver/response_head.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "walltime/time.hpp"

namespace httpserver {

namespace {

// kTokenChars marks the bytes that may appear in a field name.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

// The empty name needs its own test, as all_of is true for an empty range. The lambda takes an
// unsigned char so that bytes from 128 up index the table's upper half rather than becoming
// negative.
bool validFieldName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return kTokenChars[c]; });
}

// FieldRole is what the server makes of one of a handler's fields.
enum class FieldRole { other, length, framing, connection, date };

FieldRole roleOf(std::string_view name) {
  if (httpcore::equalFold(name, "Date")) return FieldRole::date;
  if (httpcore::equalFold(name, "Connection")) return FieldRole::connection;
  if (httpcore::equalFold(name, "Content-Length")) return FieldRole::length;
  if (httpcore::equalFold(name, "Transfer-Encoding")) return FieldRole::framing;
  return FieldRole::other;
}

std::string_view reasonText(int status) {  // empty for an unknown status
  namespace http = boost::beast::http;
  // The negative test comes first because the cast would turn a negative status into a huge
  // unsigned number.
  if (status < 0 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    return {};
  }
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return {text.data(), text.size()};
}

// Returns the position after the text, so calls can be nested to write pieces in order. The caller
// must have the room. An empty view may hold a null pointer, which memcpy must not get even for
// zero bytes.
char* put(char* at, std::string_view text) {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

// The buffers point into head and response without copying, so both must stay alive and unchanged
// until the write is over. Entries that are not filled stay empty and add no bytes to a gather
// write.
AnswerBuffers answerBuffers(std::string_view head, const httpcore::Response& response,
                            bool headRequest) {
  AnswerBuffers buffers{boost::asio::buffer(head)};
  if (headRequest || !statusHasBody(response.status)) return buffers;
  for (std::size_t i = 0; i < response.body.pieces(); ++i)
    buffers[i + 1] = boost::asio::buffer(response.body.piece(i));
  return buffers;
}

bool statusHasBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// A negative status is shown as 0, so -5 gives "status code 0".
std::string reasonPhrase(int status) {
  const std::string_view known = reasonText(status);
  return known.empty() ? "status code " + std::to_string(status < 0 ? 0 : status)
                       : std::string(known);
}

void appendResponseHead(std::string& out, const httpcore::Response& response, bool headRequest,
                        std::string_view connection) {
  using namespace std::string_view_literals;
  // The pieces of the head; the room below is counted from these very texts.
  constexpr std::string_view kVersion = "HTTP/1.1 "sv;
  constexpr std::string_view kUnknownReason = " status code "sv;
  constexpr std::string_view kLineEnd = "\r\n"sv;
  constexpr std::string_view kFieldSeparator = ": "sv;
  constexpr std::string_view kConnectionField = "Connection: "sv;
  constexpr std::string_view kDateField = "Date: "sv;
  constexpr std::string_view kLengthField = "Content-Length: "sv;
  constexpr std::size_t kStatusDigits = 3;  // the status is 100 to 999
  // digits10 is 19 for 64 bits, the number of digits that always fit; the largest value has one
  // more.
  constexpr std::size_t kLengthDigits = std::numeric_limits<std::uint64_t>::digits10 + 1;
  static_assert(kLengthDigits == "18446744073709551615"sv.size());

  // Callers pass 100 to 999; held there, the status always fits its three digits.
  const int status = std::clamp(response.status, 100, 999);
  const std::string_view reason = reasonText(status);
  // Written into room taken once, then cut to size: appending piece by piece costs more than all
  // the rest of the head's work.
  std::size_t room = kVersion.size() + kStatusDigits +
                     (reason.empty() ? kUnknownReason.size() + kStatusDigits : 1 + reason.size()) +
                     kLineEnd.size();
  // Counts fields that the second pass may drop as well, which only makes the room larger than
  // needed.
  for (const auto& [name, value] : response.headers) {
    room += name.size() + kFieldSeparator.size() + value.size() + kLineEnd.size();
  }
  if (!connection.empty()) room += kConnectionField.size() + connection.size() + kLineEnd.size();
  room += kDateField.size() + walltime::kHTTPDateSize + kLineEnd.size();
  room += kLengthField.size() + kLengthDigits + kLineEnd.size();
  room += kLineEnd.size();

  const std::size_t start = out.size();
  // Text already in out is kept, as the head starts behind it. The resize can move the string's
  // memory, so pointers into it are taken only afterwards.
  out.resize(start + room);
  char* const begin = out.data() + start;
  char* at = put(begin, kVersion);
  at = std::to_chars(at, at + kStatusDigits, status).ptr;
  // Status 799 has no known text and gives "799 status code 799"; 404 gives "404 Not Found". With
  // an empty reason the later put of it writes nothing.
  at = put(at, reason.empty() ? kUnknownReason : " "sv);
  if (reason.empty()) at = std::to_chars(at, at + kStatusDigits, status).ptr;
  at = put(put(at, reason), kLineEnd);
  bool hasDate = false;
  std::string_view handlersLength;
  for (const auto& [name, value] : response.headers) {
    if (!validFieldName(name)) continue;
    // Within this switch, continue skips the field altogether, while break goes on to the copy
    // below.
    switch (roleOf(name)) {
      case FieldRole::length:
        // The server frames the body itself; a handler's length only speaks for a HEAD answer.
        if (handlersLength.empty()) handlersLength = httpcore::trimBlanks(value);
        continue;
      // The body is sent with a Content-Length, so a transfer coding named by the handler would
      // contradict the framing.
      case FieldRole::framing:
        continue;
      case FieldRole::connection:
        if (!connection.empty()) continue;
        break;
      case FieldRole::date:
        hasDate = true;
        break;
      case FieldRole::other:
        break;
    }
    // valueAt marks where the value starts, so the replacement below touches the value alone. It
    // swaps byte for byte, which keeps the counted room right: "a\r\nb" becomes "a", two blanks
    // and "b".
    char* const valueAt = put(put(at, name), kFieldSeparator);
    at = put(valueAt, value);
    // A line break in a value would let a handler split the answer.
    std::replace_if(
        valueAt, at, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    at = put(at, kLineEnd);
  }
  if (!connection.empty()) at = put(put(put(at, kConnectionField), connection), kLineEnd);
  if (!hasDate) {
    // The inner assignment moves at past "Date: ", and the date is written there. at itself passes
    // the date's fixed size on the next line.
    walltime::putHTTPDate(at = put(at, kDateField), walltime::Time::now());
    at = put(at + walltime::kHTTPDateSize, kLineEnd);
  }
  if (statusHasBody(status)) {
    at = put(at, kLengthField);
    // A handler's length is repeated only if it is all digits and no longer than the 20 counted
    // for it. For HEAD with an empty body "42" is kept, while "4x" gives way to the body's size,
    // 0.
    if (headRequest && response.body.empty() && !handlersLength.empty() &&
        handlersLength.size() <= kLengthDigits &&
        handlersLength.find_first_not_of("0123456789") == std::string_view::npos) {
      at = put(at, handlersLength);
    } else {
      at = std::to_chars(at, at + kLengthDigits, std::uint64_t{response.body.size()}).ptr;
    }
    at = put(at, kLineEnd);
  }
  at = put(at, kLineEnd);
  // Gives back the room not used, such as that of dropped fields or of a Content-Length shorter
  // than 20 digits.
  out.resize(start + static_cast<std::size_t>(at - begin));
}

}  // namespace httpserver
