#include "httpserver/response_head.hpp"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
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

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* putValue(char* at, std::string_view value) {
  char* const end = put(at, value);
  // Values almost never hold a line break: copied whole, then mended in place.
  for (const char bad : {'\r', '\n'}) {
    for (char* p = at; (p = static_cast<char*>(
                            std::memchr(p, bad, static_cast<std::size_t>(end - p)))) != nullptr;)
      *p = ' ';
  }
  return end;
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void appendReason(std::string& out, int status) {
  namespace http = boost::beast::http;
  if (status >= 0 && http::int_to_status(static_cast<unsigned>(status)) != http::status::unknown) {
    out.append(http::obsolete_reason(static_cast<http::status>(status)));
    return;
  }
  out.append("status code ");
  appendNumber(out, static_cast<std::uint64_t>(status < 0 ? 0 : status));
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  appendReason(out, status);
  out.append("\r\n");
}

// statusLine is the whole first line of an answer with a standard status, built once, or empty
// for another status.
std::string_view statusLine(int status) {
  static const auto lines = [] {
    // The standard statuses all lie below 600.
    std::array<std::string, 600> table;
    for (int code = 100; code < 600; ++code) {
      namespace http = boost::beast::http;
      if (http::int_to_status(static_cast<unsigned>(code)) == http::status::unknown) continue;
      appendStatusLine(table[static_cast<std::size_t>(code)], code);
    }
    return table;
  }();
  if (status < 0 || status >= static_cast<int>(lines.size())) return {};
  return lines[static_cast<std::size_t>(status)];
}

// currentDateField is the whole "Date" field line of now, built once per second per thread.
std::string_view currentDateField() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached.assign("Date: ").append(formatHTTPDate(now)).append("\r\n");
    cachedAt = now;
  }
  return cached;
}

}  // namespace

bool statusHasBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string reasonPhrase(int status) {
  std::string out;
  appendReason(out, status);
  return out;
}

std::string formatHTTPDate(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                              utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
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
  std::string unusual;
  std::string_view status = statusLine(response.status);
  if (status.empty()) {
    appendStatusLine(unusual, response.status);
    status = unusual;
  }
  const std::string_view date = currentDateField();
  // The head is written into room taken once, large enough for every field the handler gave
  // and the server's own, then cut to what was written: appending piece by piece cost more than
  // all the rest of the head's work.
  std::size_t room = status.size() + "Connection: keep-alive\r\n"sv.size() + date.size() +
                     "Content-Length: \r\n\r\n"sv.size() + 20;
  for (const auto& [name, value] : response.headers) room += name.size() + value.size() + 4;
  const std::size_t start = out.size();
  out.resize(start + room);
  char* const begin = out.data() + start;
  char* at = put(begin, status);

  bool hasDate = false;
  std::string_view handlersLength;
  for (const auto& [name, value] : response.headers) {
    if (!validFieldName(name)) continue;
    switch (roleOf(name)) {
      case FieldRole::length:
        // The server frames the body itself; a handler's length only speaks for a HEAD answer.
        if (handlersLength.empty()) handlersLength = value;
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
  if (!hasDate) at = put(at, date);
  if (statusHasBody(response.status)) {
    at = put(at, "Content-Length: "sv);
    const std::string_view ownLength = trim(handlersLength);
    bool ownValid = headRequest && response.body.empty() && !ownLength.empty();
    for (char c : ownLength) ownValid = ownValid && c >= '0' && c <= '9';
    if (ownValid) {
      at = put(at, ownLength);
    } else {
      at = std::to_chars(at, at + 20, response.body.size()).ptr;
    }
    at = put(at, "\r\n\r\n"sv);
  } else {
    at = put(at, "\r\n"sv);
  }
  out.resize(start + static_cast<std::size_t>(at - begin));
}

}  // namespace httpserver
