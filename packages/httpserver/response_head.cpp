#include "httpserver/response_head.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>
#include <cstddef>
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
  namespace http = boost::beast::http;
  if (status < 0 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    return "status code " + std::to_string(status < 0 ? 0 : status);
  }
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(text.data(), text.size());
}

void appendResponseHead(std::string& out, const httpcore::Response& response, bool headRequest,
                        ConnectionField connection) {
  // Room for the status line, the server's own fields and every field of the handler's.
  std::size_t room = out.size() + 160;
  for (const auto& [name, value] : response.headers) room += name.size() + value.size() + 4;
  out.reserve(room);
  out.append("HTTP/1.1 ").append(std::to_string(response.status)).push_back(' ');
  out.append(reasonPhrase(response.status)).append("\r\n");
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
        if (connection != ConnectionField::handlers) continue;
        break;
      case FieldRole::date:
        hasDate = true;
        break;
      case FieldRole::other:
        break;
    }
    const std::size_t at = out.size();
    out.append(name).append(": ").append(value);
    // A line break in a value would let a handler split the answer.
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out.append("\r\n");
  }
  if (connection == ConnectionField::close) out.append("Connection: close\r\n");
  if (connection == ConnectionField::keepAlive) out.append("Connection: keep-alive\r\n");
  if (!hasDate) {
    out.append("Date: ");
    walltime::appendHTTPDate(out, walltime::Time::now());
    out.append("\r\n");
  }
  if (statusHasBody(response.status)) {
    const bool lengthGiven = headRequest && response.body.empty() && !handlersLength.empty() &&
                             handlersLength.size() <= 20 &&
                             handlersLength.find_first_not_of("0123456789") == std::string::npos;
    out.append("Content-Length: ")
        .append(lengthGiven ? std::string(handlersLength) : std::to_string(response.body.size()))
        .append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace httpserver
