#include "router/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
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

// Segments holds the segments of one path; most paths fit without a heap allocation.
using Segments = boost::container::small_vector<std::string_view, 8>;

// splitPath gives the segments after the leading slash: "/" is {""}, "/a/" is {"a", ""}.
Segments splitPath(std::string_view path) {
  Segments out;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// plainPath reports whether a path needs neither cleaning nor decoding, as most requests' paths
// do: without "%" nothing decodes, and without "//" and "/." there is no empty or dot segment
// except a final empty one, which cleaning keeps.
bool plainPath(std::string_view rawPath) {
  // One pass: searching the path once for each of the three is several times dearer.
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] == '%') return false;
    if (rawPath[i] == '/' && i + 1 < rawPath.size() &&
        (rawPath[i + 1] == '/' || rawPath[i + 1] == '.')) {
      return false;
    }
  }
  return true;
}

Response plainAnswer(int status, std::string body) {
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

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// pathSafe escapes every byte that a URL path may not hold literally, keeping "%XX" escapes as
// sent. A client resolves "/\\host" or a path with a blank differently from the server, and
// could leave this host for another.
std::string pathSafe(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view literal = "-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool escape =
        c == '%' && i + 2 < path.size() && isHexDigit(path[i + 1]) && isHexDigit(path[i + 2]);
    if (escape || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        literal.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 15]);
  }
  return out;
}

Response redirect(std::string_view cleanRawPath, std::string_view rawQuery) {
  // The clean path starts with one slash and no segment is empty, so after escaping the location
  // cannot begin with "//" or "/\\", which clients read as another host.
  std::string location = pathSafe(cleanRawPath);
  if (!rawQuery.empty()) location.append("?").append(headerSafe(rawQuery));
  Response resp = plainAnswer(307, "Temporary Redirect\n");
  resp.headers.set("Location", std::move(location));
  return resp;
}

}  // namespace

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
  route.path = std::string(path);

  Segments segments = splitPath(path);
  route.subtree = segments.back().empty();
  if (route.subtree) segments.pop_back();
  route.segments.assign(segments.begin(), segments.end());

  for (const Route& other : routes_) {
    if (other.method == route.method && other.subtree == route.subtree &&
        other.segments == route.segments) {
      return errors::Error("router: pattern \"" + route.pattern + "\" conflicts with \"" +
                           other.pattern + "\"");
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return std::nullopt;
}

const httpcore::Handler* Router::find(const Request& request, Response& answer) const {
  if (request.target == "*" || request.rawPath.empty() || request.rawPath.front() != '/') {
    answer = badRequest(request);
    return nullptr;
  }
  // A plain path is matched as it stands, a pattern's path being one string with it; any other
  // is matched segment by segment, each decoded, so that an encoded slash stays in its segment.
  const bool plain = plainPath(request.rawPath);
  Segments segments;
  std::vector<std::string> decoded;  // owns the segments of a path that had to be decoded
  if (!plain) {
    const std::string clean = cleanPath(request.rawPath);
    if (clean != request.rawPath) {
      answer = redirect(clean, request.rawQuery);
      return nullptr;
    }
    for (std::string_view raw : splitPath(request.rawPath)) {
      auto segment = httpcore::decodePercent(raw);
      if (!segment.ok()) {
        answer = badRequest(request);
        return nullptr;
      }
      decoded.push_back(std::move(segment.value));
    }
    segments.assign(decoded.begin(), decoded.end());
  }
  auto pathMatches = [&](const Route& route) {
    if (plain) {
      return route.subtree ? request.rawPath.starts_with(route.path)
                           : request.rawPath == route.path;
    }
    if (route.subtree) {
      return segments.size() > route.segments.size() &&
             std::equal(route.segments.begin(), route.segments.end(), segments.begin());
    }
    return std::equal(route.segments.begin(), route.segments.end(), segments.begin(),
                      segments.end());
  };

  // Rank each match: the narrower path first, then how closely the method matched.
  constexpr std::pair<std::size_t, int> kBestRank{std::numeric_limits<std::size_t>::max(), 2};
  const Route* best = nullptr;
  std::pair<std::size_t, int> bestRank{0, -1};
  for (const Route& route : routes_) {
    if (!pathMatches(route)) continue;
    const std::size_t pathRank =
        route.subtree ? route.segments.size() : std::numeric_limits<std::size_t>::max();
    int methodRank;
    if (route.method.empty()) {
      methodRank = 0;
    } else if (route.method == request.method) {
      methodRank = 2;
    } else if (route.method == "GET" && request.method == "HEAD") {
      methodRank = 1;
    } else {
      continue;
    }
    const std::pair<std::size_t, int> rank{pathRank, methodRank};
    if (best == nullptr || rank > bestRank) {
      best = &route;
      bestRank = rank;
    }
    // Nothing ranks above the request's own path with its own method.
    if (rank == kBestRank) break;
  }

  if (best != nullptr) return &best->handler;
  answer = Response{};
  answer.status = 404;
  return nullptr;
}

}  // namespace router
