#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cancel/context.hpp"
#include "errors/error.hpp"
#include "httpcore/headers.hpp"

namespace httpcore {

// BodyReader yields a request body piece by piece; a read of 0 bytes means the body has ended.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<errors::Result<std::size_t>> readSome(std::span<char> buffer) = 0;
  // failure is the error that has ended reading through this reader for good, if any, so that
  // whoever serves the request can tell after the handler how its reading went.
  virtual errors::MaybeError failure() const { return std::nullopt; }
};

// TargetParts is a request target split and decoded.
struct TargetParts {
  std::string rawPath;   // path part of the target, still percent-encoded
  std::string path;      // rawPath percent-decoded
  std::string rawQuery;  // after "?", without it; empty when there is none
};

// Request is one HTTP request as a handler sees it; the parts of its target are split into it in
// place.
struct Request : TargetParts {
  std::string method;  // as sent, case preserved
  std::string target;  // the request target as sent ("*" or origin form)
  Headers headers;
  std::optional<std::uint64_t> contentLength;  // declared body length, if any
  bool chunked = false;
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  // ctx ends when the client goes away or the request is finished; null means never.
  std::shared_ptr<cancel::Context> ctx;
  // body is null when the request has none.
  std::shared_ptr<BodyReader> body;
};

// Body is the bytes of an answer's body, in up to kMaxPieces pieces written one after the other.
// The pieces never change once made, so copies of an answer share them instead of copying them,
// and answers made from the same data can share their large part while each has a small head
// and tail of its own. A body of one piece, the usual one, is copied and moved as cheaply as a
// shared string.
class Body {
 public:
  static constexpr std::size_t kMaxPieces = 5;
  using Piece = std::shared_ptr<const std::string>;

  Body() = default;
  // Implicit, so that a body is set from text as a string would be.
  Body(std::string text);
  Body(const char* text) : Body(std::string(text)) {}
  // The pieces in order; null and empty ones are left out, and any past kMaxPieces are joined
  // into the last.
  explicit Body(std::vector<Piece> pieces);
  // own makes a piece of text that no other answer shares.
  static Piece own(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
  }

  std::size_t pieces() const { return first_ ? 1 + (rest_ ? rest_->size() : 0) : 0; }
  std::string_view piece(std::size_t i) const { return i == 0 ? *first_ : *(*rest_)[i - 1]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // text is the whole body in one string, a copy: for tests and small bodies.
  std::string text() const;
  friend bool operator==(const Body& body, std::string_view text);

 private:
  Piece first_;                                     // null when empty
  std::shared_ptr<const std::vector<Piece>> rest_;  // null with one piece or none
  std::size_t size_ = 0;
};

// Response is the answer a handler gives; the server adds Date and Content-Length.
struct Response {
  int status = 200;
  Headers headers;
  Body body;
};

// Handler turns a request into a response; it may await I/O and honours request.ctx.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// parseTarget splits an origin-form target into parts, whose strings keep their room; invalid
// percent-encoding in the path is an error, after which parts holds nothing of use.
errors::MaybeError parseTarget(std::string_view target, TargetParts& parts);
// decodePercent turns every %XX of text into its byte; a "%" without two hex digits is an error.
errors::Result<std::string> decodePercent(std::string_view text);

// bodyTooLargeError is the error a CappedBodyReader gives past its limit; recognise it with is().
const errors::Error& bodyTooLargeError();

// CappedBodyReader passes on the first limit bytes of a body and fails, for good, on the read
// that finds more.
class CappedBodyReader : public BodyReader {
 public:
  CappedBodyReader(std::shared_ptr<BodyReader> inner, std::uint64_t limit);
  boost::asio::awaitable<errors::Result<std::size_t>> readSome(std::span<char> buffer) override;
  errors::MaybeError failure() const override;

 private:
  std::shared_ptr<BodyReader> inner_;
  std::uint64_t remaining_;
  bool exceeded_ = false;
};

}  // namespace httpcore
