#include "router/router.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "router/clean_path.hpp"

namespace router {

namespace {

using httpcore::Request;
using httpcore::Response;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// splitPath gives the segments after the leading slash: "/" is {""}, "/a/" is {"a", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

Response plain(int status, std::string body) {
  Response resp;
  resp.status = status;
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::move(body);
  return resp;
}

Response badRequest(const Request& request) {
  Response resp;
  resp.status = 400;
  if (request.versionMajor > 1 || (request.versionMajor == 1 && request.versionMinor >= 1)) {
    resp.headers.set("Connection", "close");
  }
  return resp;
}

// headerSafe escapes any byte that may not appear in a header value as sent.
std::string headerSafe(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Response redirect(std::string_view cleanRawPath, std::string_view rawQuery) {
  std::string location(cleanRawPath);
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  Response resp = plain(307, "Temporary Redirect\n");
  resp.headers.set("Location", headerSafe(location));
  return resp;
}

}  // namespace

Router::Router() : table_(std::make_shared<Table>()) {}

errors::MaybeError Router::handle(std::string_view pattern, httpcore::Handler handler) {
  auto invalid = [&](std::string_view why) {
    return errors::Error("router: invalid pattern \"" + std::string(pattern) +
                         "\": " + std::string(why));
  };
  Route route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (const std::size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    std::string_view method = pattern.substr(0, blank);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
      return invalid("bad method");
    }
    route.method = std::string(method);
    path = pattern.substr(blank + 1);
  }
  if (path.empty() || path.front() != '/') return invalid("path must begin with \"/\"");
  if (path.find_first_of(" \t\r\n") != std::string_view::npos) {
    return invalid("white space in path");
  }
  if (cleanPath(path) != path) return invalid("path is not in clean form");
  if (!handler) return invalid("no handler");

  std::vector<std::string_view> segments = splitPath(path);
  route.subtree = segments.back().empty();
  if (route.subtree) segments.pop_back();
  route.segments.assign(segments.begin(), segments.end());

  for (const Route& other : table_->routes) {
    if (other.method == route.method && other.subtree == route.subtree &&
        other.segments == route.segments) {
      return errors::Error("router: pattern \"" + route.pattern + "\" conflicts with \"" +
                           other.pattern + "\"");
    }
  }
  route.handler = std::move(handler);
  if (table_.use_count() > 1) table_ = std::make_shared<Table>(*table_);
  table_->routes.push_back(std::move(route));
  return std::nullopt;
}

boost::asio::awaitable<Response> Router::operator()(Request& request) const {
  return serve(table_, request);
}

boost::asio::awaitable<Response> Router::serve(std::shared_ptr<const Table> table,
                                               Request& request) {
  if (request.target == "*" || request.rawPath.empty() || request.rawPath.front() != '/') {
    co_return badRequest(request);
  }
  const std::string clean = cleanPath(request.rawPath);
  if (clean != request.rawPath) co_return redirect(clean, request.rawQuery);

  std::vector<std::string> segments;
  for (std::string_view raw : splitPath(request.rawPath)) {
    auto decoded = httpcore::decodePercent(raw);
    if (!decoded.ok()) co_return badRequest(request);
    segments.push_back(std::move(decoded.value));
  }

  // Rank each match: the narrower path first, then how closely the method matched.
  const Route* best = nullptr;
  std::pair<std::size_t, int> bestRank{0, -1};
  std::vector<std::string> allowed;
  for (const Route& route : table->routes) {
    std::size_t pathRank;
    if (route.subtree) {
      if (segments.size() <= route.segments.size() ||
          !std::equal(route.segments.begin(), route.segments.end(), segments.begin())) {
        continue;
      }
      pathRank = route.segments.size();
    } else {
      if (segments != route.segments) continue;
      pathRank = std::numeric_limits<std::size_t>::max();
    }
    int methodRank;
    if (route.method.empty()) {
      methodRank = 0;
    } else if (route.method == request.method) {
      methodRank = 2;
    } else if (route.method == "GET" && request.method == "HEAD") {
      methodRank = 1;
    } else {
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    const std::pair<std::size_t, int> rank{pathRank, methodRank};
    if (best == nullptr || rank > bestRank) {
      best = &route;
      bestRank = rank;
    }
  }

  if (best != nullptr) co_return co_await best->handler(request);
  if (allowed.empty()) co_return plain(404, "404 page not found\n");
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const std::string& method : allowed) {
    if (!allow.empty()) allow.append(", ");
    allow.append(method);
  }
  Response resp = plain(405, "405 method not allowed\n");
  resp.headers.set("Allow", allow);
  co_return resp;
}

}  // namespace router
