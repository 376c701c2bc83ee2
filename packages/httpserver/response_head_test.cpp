/*
 * Checks appendResponseHead against whole expected heads, byte for byte, so that field order,
 * blanks and line ends count too. Each table row holds a response and the arguments that go with
 * it. The server's own Date line changes with the clock, so the loop replaces it with a fixed mark
 * before comparing.
 */
#include "httpserver/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpserver {
namespace {

struct HeadCase {
  const char* name;
  httpcore::Response response;
  bool headRequest;
  // A view, so the text behind it must outlive the table; the rows use literals and kLongToken.
  std::string_view connection;
  std::string expected;  // with "<date>" standing for the server's Date field
};

// Fields are added in the order given, which is the order the expected heads show them in.
httpcore::Response make(int status, std::vector<std::pair<std::string, std::string>> fields,
                        std::string body) {
  httpcore::Response response;
  response.status = status;
  for (auto& [name, value] : fields) response.headers.add(name, value);
  response.body = std::move(body);
  return response;
}

// Far longer than "close" or "keep-alive", so the room counted for the connection value must
// follow its real size. It lives at namespace scope because a row keeps a view of it.
const std::string kLongToken(300, 't');

TEST(ResponseHeadTest, WritesStatusFieldsAndFraming) {
  const std::vector<HeadCase> cases = {
      {"plain", make(200, {{"Content-Type", "text/plain"}}, "hi"), false, "",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n<date>Content-Length: 2\r\n\r\n"},
      {"handler's length replaced", make(404, {{"Content-Length", "99"}}, "abc"), false, "",
       "HTTP/1.1 404 Not Found\r\n<date>Content-Length: 3\r\n\r\n"},
      {"HEAD keeps the length of the body", make(200, {}, "hello"), true, "",
       "HTTP/1.1 200 OK\r\n<date>Content-Length: 5\r\n\r\n"},
      {"HEAD keeps a handler's length for an empty body", make(200, {{"Content-Length", "42"}}, ""),
       true, "", "HTTP/1.1 200 OK\r\n<date>Content-Length: 42\r\n\r\n"},
      {"no length for 204", make(204, {}, ""), false, "", "HTTP/1.1 204 No Content\r\n<date>\r\n"},
      {"unknown status", make(799, {}, ""), false, "",
       "HTTP/1.1 799 status code 799\r\n<date>Content-Length: 0\r\n\r\n"},
      {"handler's date kept", make(200, {{"Date", "yesterday"}}, ""), false, "",
       "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Length: 0\r\n\r\n"},
      {"line breaks cannot split the answer",
       make(200, {{"X-A", "one\r\nSet-Cookie: evil"}, {"Bad Name", "v"}, {"", "v"}}, ""), false, "",
       "HTTP/1.1 200 OK\r\nX-A: one  Set-Cookie: evil\r\n<date>Content-Length: 0\r\n\r\n"},
      {"close replaces the handler's field", make(200, {{"Connection", "upgrade"}}, ""), false,
       "close", "HTTP/1.1 200 OK\r\nConnection: close\r\n<date>Content-Length: 0\r\n\r\n"},
      {"keep-alive for an HTTP/1.0 client", make(200, {}, ""), false, "keep-alive",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n<date>Content-Length: 0\r\n\r\n"},
      // The longest head the server's own parts make: the longest reason, every field of its
      // own and the longest length a HEAD answer may repeat.
      {"longest of the server's own", make(511, {{"Content-Length", "18446744073709551615"}}, ""),
       true, "keep-alive",
       "HTTP/1.1 511 Network Authentication Required\r\nConnection: keep-alive\r\n<date>"
       "Content-Length: 18446744073709551615\r\n\r\n"},
      {"a long connection value", make(798, {}, ""), false, std::string_view(kLongToken),
       "HTTP/1.1 798 status code 798\r\nConnection: " + std::string(kLongToken) +
           "\r\n<date>Content-Length: 0\r\n\r\n"},
      {"transfer coding dropped", make(200, {{"Transfer-Encoding", "chunked"}}, "x"), false, "",
       "HTTP/1.1 200 OK\r\n<date>Content-Length: 1\r\n\r\n"},
  };
  // Each row starts with an empty string, so nothing carries over from the row before.
  for (const auto& c : cases) {
    std::string out;
    appendResponseHead(out, c.response, c.headRequest, c.connection);
    // The server's own Date line stands as "<date>", so that a second boundary cannot matter.
    const std::size_t at = out.find("\r\nDate: ");
    // at is the line end before the Date field, so the field itself starts at at + 2.
    if (at != std::string::npos) {
      const std::size_t end = out.find("\r\n", at + 2);
      // Only a value ending in " GMT" is taken for the server's own, so the handler's "yesterday"
      // stays in the text. The replaced part includes the line's own "\r\n", which is why expected
      // heads have the next field straight after "<date>". Stepping back four from end is always
      // in range, as "Date: " alone has six characters.
      if (out.compare(end - 4, 4, " GMT") == 0) out.replace(at + 2, end + 2 - (at + 2), "<date>");
    }
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace httpserver
