#include "httpserver/response_head.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstddef>
#include <cstring>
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
  if (status < 0 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    return {};
  }
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return {text.data(), text.size()};
}

char* put(char* at, std::string_view text) {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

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

std::string reasonPhrase(int status) {
  const std::string_view known = reasonText(status);
  return known.empty() ? "status code " + std::to_string(status < 0 ? 0 : status)
                       : std::string(known);
}

void appendResponseHead(std::string& out, const httpcore::Response& response, bool headRequest,
                        std::string_view connection) {
  using namespace std::string_view_literals;
  // Written into room taken once, then cut to size: appending piece by piece costs more than all
  // the rest of the head's work. The room holds the status line, the server's own fields and
  // every field of the handler's.
  std::size_t room = 160;
  for (const auto& [name, value] : response.headers) room += name.size() + value.size() + 4;
  const std::size_t start = out.size();
  out.resize(start + room);
  char* const begin = out.data() + start;
  char* at = put(begin, "HTTP/1.1 "sv);
  at = std::to_chars(at, at + 4, response.status).ptr;
  const std::string_view reason = reasonText(response.status);
  at = put(at, reason.empty() ? " status code "sv : " "sv);
  if (reason.empty()) at = std::to_chars(at, at + 4, response.status).ptr;
  at = put(put(at, reason), "\r\n"sv);
  bool hasDate = false;
  std::string_view handlersLength;
  for (const auto& [name, value] : response.headers) {
    if (!validFieldName(name)) continue;
    switch (roleOf(name)) {
      case FieldRole::length:
        // The server frames the body itself; a handler's length only speaks for a HEAD answer.
        if (handlersLength.empty()) handlersLength = httpcore::trimBlanks(value);
        continue;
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
    char* const valueAt = put(put(at, name), ": "sv);
    at = put(valueAt, value);
    // A line break in a value would let a handler split the answer.
    std::replace_if(
        valueAt, at, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    at = put(at, "\r\n"sv);
  }
  if (!connection.empty()) at = put(put(put(at, "Connection: "sv), connection), "\r\n"sv);
  if (!hasDate) {
    walltime::putHTTPDate(at = put(at, "Date: "sv), walltime::Time::now());
    at = put(at + walltime::kHTTPDateSize, "\r\n"sv);
  }
  if (statusHasBody(response.status)) {
    at = put(at, "Content-Length: "sv);
    if (headRequest && response.body.empty() && !handlersLength.empty() &&
        handlersLength.size() <= 20 &&
        handlersLength.find_first_not_of("0123456789") == std::string_view::npos) {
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
