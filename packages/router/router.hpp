#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "httpcore/message.hpp"

namespace router {

// Router picks the handler of a request by method and path, or gives the answer itself.
//
// Patterns are "METHOD /path" or "/path". A method matches exactly, letter case included, and a
// GET pattern also serves HEAD; a pattern without a method takes every method. A path ending in
// "/" matches that whole subtree ("/" matches every path); any other path matches only itself.
// Each segment of the request path is compared percent-decoded, so "%68" matches "h" while an
// encoded slash stays inside its segment. An exact path beats a subtree and a longer subtree a
// shorter one; for one path an exact method beats GET-for-HEAD, which beats a pattern without one.
//
// Before matching, a path not in clean form (see cleanPath) is answered 307 with the clean path
// as "Location", the query kept. The target "*" gets 400 and an empty body: the server is
// expected to answer "OPTIONS *" itself. A router is meant to end in a catch-all "/", which
// answers every other request; without one, what matches nothing gets a bare 404.
//
// Register all routes before serving, since handle is not safe to call while requests are being
// served.
class Router {
 public:
  // handle registers handler for pattern; a malformed or already registered pattern is an error.
  errors::MaybeError handle(std::string_view pattern, httpcore::Handler handler);

  // find returns the handler that serves the request, or null when the router answers it by
  // itself, that answer then written into answer. The handler stays valid while this router
  // lives and no route is added.
  const httpcore::Handler* find(const httpcore::Request& request, httpcore::Response& answer) const;

 private:
  struct Route {
    std::string pattern;
    std::string method;  // empty: every method
    std::string path;    // as in the pattern, "/" ending a subtree
    std::vector<std::string> segments;
    bool subtree = false;
    httpcore::Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace router
