#include "httpserver/response_head.hpp"

#include <array>
#include <boost/beast/http/status.hpp>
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

// appendValue appends a field value with its line breaks turned into blanks, so that a handler
// can never split the answer.
void appendValue(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void appendTwoDigits(char* at, int n) {
  at[0] = static_cast<char>('0' + n / 10 % 10);
  at[1] = static_cast<char>('0' + n % 10);
}

}  // namespace

bool statusHasBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string reasonPhrase(int status) {
  namespace http = boost::beast::http;
  if (status >= 0 && http::int_to_status(static_cast<unsigned>(status)) != http::status::unknown) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
  }
  return "status code " + std::to_string(status < 0 ? 0 : status);
}

std::string formatHTTPDate(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::string text = "Www, DD Mmm YYYY HH:MM:SS GMT";
  std::memcpy(text.data(), kDays.data() + 3 * (utc.tm_wday % 7), 3);
  appendTwoDigits(text.data() + 5, utc.tm_mday);
  std::memcpy(text.data() + 8, kMonths.data() + 3 * (utc.tm_mon % 12), 3);
  const int year = utc.tm_year + 1900;
  appendTwoDigits(text.data() + 12, year / 100);
  appendTwoDigits(text.data() + 14, year % 100);
  appendTwoDigits(text.data() + 17, utc.tm_hour);
  appendTwoDigits(text.data() + 20, utc.tm_min);
  appendTwoDigits(text.data() + 23, utc.tm_sec);
  return text;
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
  out.reserve(out.size() + 256);
  out.append("HTTP/1.1 ").append(std::to_string(response.status)).append(" ");
  out.append(reasonPhrase(response.status)).append("\r\n");
  bool hasDate = false;
  std::string_view handlersLength;
  for (const auto& [name, value] : response.headers) {
    if (!validFieldName(name)) continue;
    // The server frames the body itself; a handler's length only speaks for a HEAD answer.
    if (httpcore::equalFold(name, "Content-Length")) {
      if (handlersLength.empty()) handlersLength = trim(value);
      continue;
    }
    if (httpcore::equalFold(name, "Transfer-Encoding")) continue;
    if (connection != ConnectionField::handlers && httpcore::equalFold(name, "Connection")) {
      continue;
    }
    hasDate = hasDate || httpcore::equalFold(name, "Date");
    out.append(name).append(": ");
    appendValue(out, value);
    out.append("\r\n");
  }
  if (connection == ConnectionField::close) out.append("Connection: close\r\n");
  if (connection == ConnectionField::keepAlive) out.append("Connection: keep-alive\r\n");
  if (!hasDate) out.append("Date: ").append(formatHTTPDate(std::time(nullptr))).append("\r\n");
  if (statusHasBody(response.status)) {
    const bool ownLength = headRequest && response.body.empty() && allDigits(handlersLength);
    out.append("Content-Length: ");
    out.append(ownLength ? std::string(handlersLength) : std::to_string(response.body.size()));
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace httpserver
