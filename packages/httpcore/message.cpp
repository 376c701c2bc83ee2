#include "httpcore/message.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace httpcore {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Any byte value may result, "/" and NUL included.
errors::Result<std::string> decodePercent(std::string_view text) {
  std::size_t i = text.find('%');
  if (i == std::string_view::npos) return {std::string(text), std::nullopt};
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, i));
  for (; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string bad(text.substr(i, 3));
      return {{}, errors::Error("invalid URL escape \"" + bad + "\"")};
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return {std::move(out), std::nullopt};
}

Handler chain(Handler handler, const std::vector<Middleware>& middleware) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

errors::Result<TargetParts> parseTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    return {{}, errors::Error("invalid request target \"" + std::string(target) + "\"")};
  }
  TargetParts parts;
  const std::size_t question = target.find('?');
  parts.rawPath.assign(target.substr(0, question));
  if (question != std::string_view::npos) parts.rawQuery.assign(target.substr(question + 1));
  auto decoded = decodePercent(parts.rawPath);
  if (!decoded.ok()) return {{}, decoded.error};
  parts.path = std::move(decoded.value);
  return {std::move(parts), std::nullopt};
}

const errors::Error& bodyTooLargeError() {
  static const errors::Error error("http: request body too large");
  return error;
}

CappedBodyReader::CappedBodyReader(std::shared_ptr<BodyReader> inner, std::uint64_t limit)
    : inner_(std::move(inner)), remaining_(limit) {}

boost::asio::awaitable<errors::Result<std::size_t>> CappedBodyReader::readSome(
    std::span<char> buffer) {
  const errors::Error& tooLarge = bodyTooLargeError();
  if (exceeded_) co_return errors::Result<std::size_t>{0, tooLarge};
  if (!inner_ || buffer.empty()) co_return errors::Result<std::size_t>{0, std::nullopt};
  // Asking for one byte past the limit tells a body that ends exactly at the limit from a longer
  // one without reading further than that single byte.
  const std::uint64_t want = std::min<std::uint64_t>(
      buffer.size(),
      remaining_ == std::numeric_limits<std::uint64_t>::max() ? remaining_ : remaining_ + 1);
  auto result = co_await inner_->readSome(buffer.first(static_cast<std::size_t>(want)));
  if (!result.ok()) co_return result;
  if (result.value > remaining_) {
    exceeded_ = true;
    remaining_ = 0;
    co_return errors::Result<std::size_t>{0, tooLarge};
  }
  remaining_ -= result.value;
  co_return result;
}

}  // namespace httpcore
