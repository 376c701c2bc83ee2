/*
 * Settles from plain facts, without touching a socket, how an answered exchange ends.
 */
#include "httpserver/ending.hpp"

namespace httpserver {

Ending planEnding(const ExchangeFacts& f) {
  const bool keep =
      f.keepAlive && !f.answerCloses && !f.shuttingDown && !f.clientGone && !f.bodyTooLarge;
  if (!f.bodyLeft) return keep ? Ending::keep : Ending::close;
  // Both are unsigned: the first comparison keeps the subtraction from wrapping when more is
  // buffered than left.
  const bool beyondLimit =
      f.declaredLeft && *f.declaredLeft > f.buffered && *f.declaredLeft - f.buffered > kDrainLimit;
  if (!keep || f.continueOwed || beyondLimit) return Ending::lingerThenClose;
  return Ending::drainThenKeep;
}

}  // namespace httpserver
