#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <string>
#include <string_view>

#include "httpcore/headers.hpp"
#include "httpcore/message.hpp"

namespace httpserver {

// appendResponseHead writes the status line and header fields of response, ending with the blank
// line. It adds "Date" unless the handler set one and "Content-Length" for every status that
// allows a body (for a HEAD request the length the body has, or the handler's own value when the
// body is empty). Fields with an invalid name are dropped and line breaks in values become blanks,
// so a handler can never split the answer. The status must be 100 to 999. A non-empty connection
// ("close", "keep-alive") is the server's own "Connection" field, replacing the handler's.
void appendResponseHead(std::string& out, const httpcore::Response& response, bool headRequest,
                        std::string_view connection);

// AnswerBuffers are an answer's head and body pieces, as one gather write takes them.
using AnswerBuffers = std::array<boost::asio::const_buffer, 1 + httpcore::Body::kMaxPieces>;

// answerBuffers gathers the head and, when the answer carries a body, the body's pieces.
AnswerBuffers answerBuffers(std::string_view head, const httpcore::Response& response,
                            bool headRequest);

// statusHasBody reports whether an answer with this status carries a body (not 1xx, 204, 304).
bool statusHasBody(int status);

// reasonPhrase is the standard text of a status, or "status code N" for an unknown one.
std::string reasonPhrase(int status);

}  // namespace httpserver
