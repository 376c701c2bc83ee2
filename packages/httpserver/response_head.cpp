#include "httpserver/response_head.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>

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

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

char* put(char* at, std::string_view text) {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// putValue writes a field value with its line breaks turned into blanks, so that a handler can
// never split the answer.
char* putValue(char* at, std::string_view value) {
  char* const end = put(at, value);
  std::replace_if(
      at, end, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return end;
}

// FieldRole is what the server makes of one of a handler's fields.
enum class FieldRole { other, length, framing, connection, date };

FieldRole roleOf(std::string_view name) {
  // The length of a name rules out all but one of the few names the server looks for.
  switch (name.size()) {
    case 4:
      return httpcore::equalFold(name, "Date") ? FieldRole::date : FieldRole::other;
    case 10:
      return httpcore::equalFold(name, "Connection") ? FieldRole::connection : FieldRole::other;
    case 14:
      return httpcore::equalFold(name, "Content-Length") ? FieldRole::length : FieldRole::other;
    case 17:
      return httpcore::equalFold(name, "Transfer-Encoding") ? FieldRole::framing : FieldRole::other;
    default:
      return FieldRole::other;
  }
}

void putTwoDigits(char* at, unsigned n) {
  at[0] = static_cast<char>('0' + n / 10 % 10);
  at[1] = static_cast<char>('0' + n % 10);
}

// reasonText is the standard text of a status, or empty for an unknown one.
std::string_view reasonText(int status) {
  namespace http = boost::beast::http;
  if (status < 0 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    return {};
  }
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return {text.data(), text.size()};
}

// putHTTPDate writes t as "Sat, 09 Mar 2024 07:05:03 GMT", worked out from the count of days
// (the civil calendar from days since 1970) rather than through the C library's time zone code.
char* putHTTPDate(char* at, std::time_t t) {
  const std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  const auto secs = static_cast<unsigned>(t - days * 86400);
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year =
      static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
  const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char text[] = "Www, DD Mmm YYYY HH:MM:SS GMT";
  std::memcpy(text, kDays.data() + 3 * weekday, 3);
  putTwoDigits(text + 5, day);
  std::memcpy(text + 8, kMonths.data() + 3 * (month - 1), 3);
  putTwoDigits(text + 12, year / 100);
  putTwoDigits(text + 14, year % 100);
  putTwoDigits(text + 17, secs / 3600);
  putTwoDigits(text + 20, secs / 60 % 60);
  putTwoDigits(text + 23, secs % 60);
  return put(at, std::string_view(text, sizeof text - 1));
}

}  // namespace

AnswerBuffers answerBuffers(std::string_view head, const httpcore::Response& response,
                            bool headRequest) {
  AnswerBuffers buffers{boost::asio::buffer(head)};
  if (headRequest || !statusHasBody(response.status)) return buffers;
  for (std::size_t i = 0; i < response.body.pieces(); ++i) {
    buffers[i + 1] = boost::asio::buffer(response.body.piece(i));
  }
  return buffers;
}

bool statusHasBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string reasonPhrase(int status) {
  const std::string_view known = reasonText(status);
  if (!known.empty()) return std::string(known);
  return "status code " + std::to_string(status < 0 ? 0 : status);
}

std::string formatHTTPDate(std::time_t t) {
  char text[32];
  return std::string(text, putHTTPDate(text, t));
}

bool hasToken(const httpcore::Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [fieldName, value] : headers) {
    if (!httpcore::equalFold(fieldName, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (httpcore::equalFold(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

void appendResponseHead(std::string& out, const httpcore::Response& response, bool headRequest,
                        ConnectionField connection) {
  using namespace std::string_view_literals;
  // The head is written into room taken once, large enough for every field the handler gave and
  // the server's own, then cut to what was written: appending piece by piece costs more than all
  // the rest of the head's work.
  std::size_t room = 160;  // status line, the server's fields and the blank line
  for (const auto& [name, value] : response.headers) room += name.size() + value.size() + 4;
  const std::size_t start = out.size();
  out.resize(start + room);
  char* const begin = out.data() + start;
  char* at = put(begin, "HTTP/1.1 "sv);
  at = std::to_chars(at, at + 4, response.status).ptr;
  *at++ = ' ';
  const std::string_view reason = reasonText(response.status);
  if (reason.empty()) {
    at = put(at, "status code "sv);
    at = std::to_chars(at, at + 4, response.status).ptr;
  }
  at = put(at, reason);
  at = put(at, "\r\n"sv);
  bool hasDate = false;
  std::string_view handlersLength;
  for (const auto& [name, value] : response.headers) {
    if (!validFieldName(name)) continue;
    switch (roleOf(name)) {
      case FieldRole::length:
        // The server frames the body itself; a handler's length only speaks for a HEAD answer.
        if (handlersLength.empty()) handlersLength = trim(value);
        continue;
      case FieldRole::framing:
        continue;
      case FieldRole::connection:
        if (connection != ConnectionField::handlers) continue;
        break;
      case FieldRole::date:
        hasDate = true;
        break;
      case FieldRole::other:
        break;
    }
    at = put(at, name);
    at = put(at, ": "sv);
    at = putValue(at, value);
    at = put(at, "\r\n"sv);
  }
  if (connection == ConnectionField::close) at = put(at, "Connection: close\r\n"sv);
  if (connection == ConnectionField::keepAlive) at = put(at, "Connection: keep-alive\r\n"sv);
  if (!hasDate) {
    at = put(at, "Date: "sv);
    at = putHTTPDate(at, std::time(nullptr));
    at = put(at, "\r\n"sv);
  }
  if (statusHasBody(response.status)) {
    at = put(at, "Content-Length: "sv);
    if (headRequest && response.body.empty() && allDigits(handlersLength) &&
        handlersLength.size() <= 20) {
      at = put(at, handlersLength);
    } else {
      at = std::to_chars(at, at + 20, response.body.size()).ptr;
    }
    at = put(at, "\r\n"sv);
  }
  at = put(at, "\r\n"sv);
  out.resize(start + static_cast<std::size_t>(at - begin));
}

}  // namespace httpserver
