#pragma once

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "httpcore/message.hpp"

namespace httpserver {

// Refusal is an answer the server gives by itself to a request that no handler sees.
struct Refusal {
  int status;
  std::string detail;  // follows the status text in the plain-text body; may be empty

  bool operator==(const Refusal&) const = default;
};

// RequestShape is what a parsed header says about a request's framing and target.
struct RequestShape {
  unsigned versionMinor = 1;
  int hostFields = 0;
  int transferEncodingFields = 0;
  bool onlyChunked = false;  // the one Transfer-Encoding field says exactly "chunked"
  std::string_view target;
};

// checkRequest refuses a request without exactly one Host field (one may be missing in
// HTTP/1.0), with a transfer coding other than chunked, or with a target that is neither "*",
// origin form nor absolute form; otherwise it splits the target into target, whose strings keep
// their room.
std::optional<Refusal> checkRequest(const RequestShape& shape, httpcore::TargetParts& target);

// refusalAnswer is the plain-text answer that carries a refusal.
httpcore::Response refusalAnswer(const Refusal& refusal);

// headerRefusal is the answer to a header the parser failed on with ec.
Refusal headerRefusal(const boost::system::error_code& ec);

}  // namespace httpserver
