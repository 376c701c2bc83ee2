/*
 * Splits the raw path at slashes and keeps views of the segments that stay on a stack, which ".."
 * pops, then joins them. Decoding serves only to recognise dot segments, so no escape is
 * rewritten.
 */
#include "router/clean_path.hpp"

#include <vector>

#include "httpcore/message.hpp"

namespace router {

namespace {

enum class Dot { None, One, Two };

Dot dotKind(std::string_view segment) {
  // A segment without "." or "%" cannot decode to dots, so it skips the decoding.
  if (segment.find('.') == std::string_view::npos && segment.find('%') == std::string_view::npos) {
    return Dot::None;
  }
  auto decoded = httpcore::decodePercent(segment);
  if (!decoded.ok()) return Dot::None;
  if (decoded.value == ".") return Dot::One;
  if (decoded.value == "..") return Dot::Two;
  return Dot::None;
}

}  // namespace

std::string cleanPath(std::string_view rawPath) {
  std::vector<std::string_view> kept;
  bool endsInDirectory = false;
  std::size_t start = rawPath.empty() || rawPath.front() != '/' ? 0 : 1;
  while (true) {
    const std::size_t slash = rawPath.find('/', start);
    // For the last segment slash is npos; substr cuts the huge count to what is left.
    const std::string_view segment = rawPath.substr(start, slash - start);
    const bool last = slash == std::string_view::npos;
    const Dot dot = dotKind(segment);
    if (dot == Dot::Two && !kept.empty()) kept.pop_back();
    if (dot == Dot::None && !segment.empty()) kept.push_back(segment);
    if (last) {
      // "/a/b/.." keeps only "a" and must give "/a/".
      endsInDirectory = segment.empty() || dot != Dot::None;
      break;
    }
    start = slash + 1;
  }
  std::string out;
  out.reserve(rawPath.size() + 1);
  for (std::string_view segment : kept) out.append("/").append(segment);
  if (out.empty() || endsInDirectory) out.push_back('/');
  return out;
}

}  // namespace router
