/*
 * Splits and decodes request targets, stores response bodies as shared pieces, and limits how much
 * of a request body can be read. A target is cut at "?" before its path is decoded, so an encoded
 * "?" stays in the path. Body fixes its pieces and total size on construction, and the capped
 * reader carries its remaining allowance from one read to the next.
 */
#include "httpcore/message.hpp"

#include <algorithm>
#include <utility>

namespace httpcore {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// decodeInto replaces out by text with every %XX turned into its byte; any byte value may result,
// "/" and NUL included.
errors::MaybeError decodeInto(std::string_view text, std::string& out) {
  // Without a "%", i is npos, the assignment copies the whole text and nothing is left to decode.
  std::size_t i = text.find('%');
  out.assign(text.substr(0, i));
  if (i == std::string_view::npos) return std::nullopt;
  out.reserve(text.size());
  for (; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A digit past the end counts as -1, so "%4" at the end of the text is an error.
    const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string bad(text.substr(i, 3));
      return errors::Error("invalid URL escape \"" + bad + "\"");
    }
    // "%2F" gives 2 * 16 + 15 = 47, which is "/"; the two digits are then skipped here and the "%"
    // by the loop.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return std::nullopt;
}

}  // namespace

errors::Result<std::string> decodePercent(std::string_view text) {
  std::string out;
  if (auto err = decodeInto(text, out)) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

errors::MaybeError parseTarget(std::string_view target, TargetParts& parts) {
  if (target.empty() || target.front() != '/') {
    return errors::Error("invalid request target \"" + std::string(target) + "\"");
  }
  // "/a%20b?x=1" gives rawPath "/a%20b", path "/a b" and rawQuery "x=1"; the query stays encoded.
  const std::size_t question = target.find('?');
  const std::string_view rawPath = target.substr(0, question);
  parts.rawPath.assign(rawPath);
  if (question == std::string_view::npos) {
    parts.rawQuery.clear();
  } else {
    parts.rawQuery.assign(target.substr(question + 1));
  }
  return decodeInto(rawPath, parts.path);
}

Body::Body(std::string text) {
  if (text.empty()) return;
  // The size is taken before the text is moved away.
  size_ = text.size();
  first_ = std::make_shared<const std::string>(std::move(text));
}

Body::Body(std::vector<Piece> pieces) {
  std::erase_if(pieces, [](const Piece& p) { return !p || p->empty(); });
  if (pieces.empty()) return;
  // Of seven pieces the first four stay shared, and the last three are copied into a fifth.
  if (pieces.size() > kMaxPieces) {
    std::string joined;
    for (std::size_t i = kMaxPieces - 1; i < pieces.size(); ++i) joined += *pieces[i];
    pieces.resize(kMaxPieces - 1);
    pieces.push_back(std::make_shared<const std::string>(std::move(joined)));
  }
  for (const Piece& p : pieces) size_ += p->size();
  first_ = std::move(pieces.front());
  if (pieces.size() > 1) {
    rest_ = std::make_shared<const std::vector<Piece>>(std::make_move_iterator(pieces.begin() + 1),
                                                       std::make_move_iterator(pieces.end()));
  }
}

std::string Body::text() const {
  std::string out;
  out.reserve(size_);
  for (std::size_t i = 0; i < pieces(); ++i) out += piece(i);
  return out;
}

bool operator==(const Body& body, std::string_view text) {
  if (body.size() != text.size()) return false;
  for (std::size_t i = 0; i < body.pieces(); ++i) {
    const std::string_view piece = body.piece(i);
    if (text.substr(0, piece.size()) != piece) return false;
    text.remove_prefix(piece.size());
  }
  return true;
}

const errors::Error& bodyTooLargeError() {
  static const errors::Error error("request body exceeds the limit");
  return error;
}

CappedBodyReader::CappedBodyReader(std::shared_ptr<BodyReader> inner, std::uint64_t limit)
    : inner_(std::move(inner)), remaining_(limit) {}

boost::asio::awaitable<errors::Result<std::size_t>> CappedBodyReader::readSome(
    std::span<char> buffer) {
  using Result = errors::Result<std::size_t>;
  if (exceeded_) co_return Result{0, bodyTooLargeError()};
  if (!inner_ || buffer.empty()) co_return Result{0, std::nullopt};
  if (remaining_ > 0) {
    // With 10 bytes left and a buffer of 8, a full read leaves 2, and the next asks for no more
    // than 2.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), remaining_);
    auto result = co_await inner_->readSome(buffer.first(static_cast<std::size_t>(want)));
    if (result.ok()) remaining_ -= std::min<std::uint64_t>(result.value, remaining_);
    co_return result;
  }
  // At the limit a single byte tells a body that ends exactly there from a longer one.
  char probe = 0;
  // An error or the end of the body is passed on as it is; a byte found here is dropped and ends
  // reading for good.
  auto result = co_await inner_->readSome(std::span<char>(&probe, 1));
  if (!result.ok() || result.value == 0) co_return result;
  exceeded_ = true;
  co_return Result{0, bodyTooLargeError()};
}

// Errors from the inner reader are not reported here, only the passed limit.
errors::MaybeError CappedBodyReader::failure() const {
  if (exceeded_) return bodyTooLargeError();
  return std::nullopt;
}

}  // namespace httpcore
