/*
 * Checks through the system resolver that "localhost" gives the IPv4 loopback address, and turns
 * the answer into a gtest assertion result that carries the reason when it does not.
 */
#include "testsupport/localhost.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace testsupport {
namespace {

// lookupProblem says why "localhost" gives no 127.0.0.1, or is empty when it does.
std::string lookupProblem() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo("localhost", nullptr, &hints, &found);
  if (rc != 0) return ::gai_strerror(rc);
  bool loopback = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    // One matching entry among those returned is enough; s_addr is in network byte order, so the
    // constant is converted before comparing.
    loopback = loopback || in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  ::freeaddrinfo(found);
  return loopback ? std::string() : "no address is 127.0.0.1";
}

}  // namespace

::testing::AssertionResult localhostResolves() {
  // A function-local static is initialised once, even with concurrent callers, so later calls
  // reuse the first answer.
  static const std::string problem = lookupProblem();
  if (problem.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"localhost\" does not resolve to 127.0.0.1 (" << problem
         << "); this test needs it: add the line \"127.0.0.1 localhost\" to /etc/hosts";
}

}  // namespace testsupport
