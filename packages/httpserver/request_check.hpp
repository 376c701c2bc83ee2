#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpcore/message.hpp"

namespace httpserver {

// What the server decides by itself about a request: whether to refuse it, how its exchange ends.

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

// An unread body up to this size is read and dropped after the answer so that the connection
// can be kept; a larger one closes the connection instead.
constexpr std::size_t kDrainLimit = 256 * 1024;

// Ending is how an answered exchange ends the connection's turn.
enum class Ending : std::uint8_t {
  keep,             // wait for the next request
  drainThenKeep,    // read and drop the rest of the body first; close if it is too large or slow
  close,            // nothing is left unread: close at once
  lingerThenClose,  // input is left unread: stop sending, read a while, then close, so that the
                    // client gets the answer rather than a reset
};

// keeps reports whether the answer may promise the connection to the client.
constexpr bool keeps(Ending ending) {
  return ending == Ending::keep || ending == Ending::drainThenKeep;
}

// ExchangeFacts are what an answered exchange knows when it decides its ending.
struct ExchangeFacts {
  bool keepAlive = false;     // the request's version and Connection field allow keeping
  bool answerCloses = false;  // the handler's answer says "Connection: close"
  bool shuttingDown = false;  // the server has begun its shutdown
  bool clientGone = false;    // the client ended its side while the handler ran
  bool bodyTooLarge = false;  // the declared length is over the server's limit
  bool bodyLeft = false;      // the body has not been read to its end
  bool continueOwed = false;  // the client waits for a 100 Continue that was never sent
  std::optional<std::uint64_t> declaredLeft;  // bytes of a declared length not parsed yet
  std::size_t buffered = 0;                   // bytes read from the socket and not parsed yet
};

// planEnding decides how the exchange ends from what the server knows of it. A body of unknown
// size (chunked) is drained when the connection would be kept, since its size shows only then; a
// declared one only when what has not arrived yet fits the drain limit.
inline Ending planEnding(const ExchangeFacts& f) {
  const bool keep =
      f.keepAlive && !f.answerCloses && !f.shuttingDown && !f.clientGone && !f.bodyTooLarge;
  if (!f.bodyLeft) return keep ? Ending::keep : Ending::close;
  const bool beyondLimit =
      f.declaredLeft && *f.declaredLeft > f.buffered && *f.declaredLeft - f.buffered > kDrainLimit;
  if (!keep || f.continueOwed || beyondLimit) return Ending::lingerThenClose;
  return Ending::drainThenKeep;
}

}  // namespace httpserver
