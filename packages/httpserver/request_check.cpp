/*
 * Judges a request from its header and builds the answer for one that is refused. A header that
 * did not parse is mapped by headerRefusal, a parsed one is judged by checkRequest, and
 * refusalAnswer turns the Refusal of either into a response. No state is kept between calls: the
 * outcome is in the return values and in the target that checkRequest fills.
 */
#include "httpserver/request_check.hpp"

#include <boost/beast/http/error.hpp>
#include <utility>

#include "httpserver/response_head.hpp"

namespace httpserver {

namespace http = boost::beast::http;

namespace {

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && httpcore::equalFold(text.substr(0, prefix.size()), prefix);
}

// originForm turns an absolute-form target ("http://host/path?q") into its origin form.
std::optional<std::string_view> originForm(std::string_view target) {
  // The result is a view into target's own characters or a literal, so it must not outlive the
  // text passed in.
  if (!target.empty() && target.front() == '/') return target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithFold(target, scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const std::size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return std::string_view("/");
    if (rest[slash] == '?') return std::nullopt;
    return rest.substr(slash);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> checkRequest(const RequestShape& shape, httpcore::TargetParts& target) {
  auto refuse = [](int status, std::string detail) {
    return std::optional<Refusal>(Refusal{status, std::move(detail)});
  };
  // The order of the checks decides which refusal a request with several faults gets; Host comes
  // first.
  if (shape.versionMinor >= 1 && shape.hostFields == 0) {
    return refuse(400, "missing required Host header");
  }
  if (shape.hostFields > 1) return refuse(400, "too many Host headers");
  if (shape.transferEncodingFields > 1 ||
      (shape.transferEncodingFields == 1 && !shape.onlyChunked)) {
    return refuse(501, "unsupported transfer encoding");
  }
  // This has to come before originForm, which has no result for "*". The old query is cleared
  // because the caller may pass strings used before.
  if (shape.target == "*") {
    target.rawPath = target.path = "*";
    target.rawQuery.clear();
    return std::nullopt;
  }
  const std::optional<std::string_view> origin = originForm(shape.target);
  if (!origin) return refuse(400, "invalid request target");
  if (auto err = httpcore::parseTarget(*origin, target)) return refuse(400, err->text());
  return std::nullopt;
}

httpcore::Response refusalAnswer(const Refusal& refusal) {
  httpcore::Response response;
  response.status = refusal.status;
  response.headers.add("Content-Type", "text/plain; charset=utf-8");
  std::string body = std::to_string(refusal.status) + " " + reasonPhrase(refusal.status);
  // With an empty detail, as for 431, the body stops after the status text, without a colon.
  if (!refusal.detail.empty()) body.append(": ").append(refusal.detail);
  response.body = std::move(body);
  return response;
}

Refusal headerRefusal(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return {431, ""};
  if (ec == http::error::bad_version) return {400, "malformed HTTP version"};
  if (ec == http::error::bad_method) return {400, "malformed HTTP method"};
  if (ec == http::error::bad_target) return {400, "malformed request target"};
  if (ec == http::error::bad_field || ec == http::error::bad_value ||
      ec == http::error::bad_line_ending) {
    return {400, "malformed header line"};
  }
  if (ec == http::error::bad_content_length) return {400, "bad Content-Length"};
  if (ec == http::error::multiple_content_length)
    return {400, "conflicting Content-Length headers"};
  if (ec == http::error::bad_transfer_encoding) return {400, "bad Transfer-Encoding"};
  // Every other parser error, a bad chunk for instance, gets this general answer.
  return {400, "malformed HTTP request"};
}

}  // namespace httpserver
