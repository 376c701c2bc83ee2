#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "walltime/time.hpp"

namespace httpserver {

// Options configure a Server once, before it serves; a zero or negative duration means "not set".
struct Options {
  // address is "host:port": an IPv6 literal in brackets, a host name resolved once when serving
  // starts (its first IPv4 address preferred), or an empty host or "::" for every interface.
  std::string address;
  // readHeaderTimeout bounds reading a request's header from its first byte (from the accept for
  // a connection's first request); unset, readTimeout applies.
  walltime::Duration readHeaderTimeout{};
  // readTimeout bounds reading a whole request, header and body.
  walltime::Duration readTimeout{};
  // writeTimeout bounds writing the answer, counted from the end of the request's header.
  walltime::Duration writeTimeout{};
  // idleTimeout bounds a kept-alive connection's wait for its next request; unset, readTimeout.
  walltime::Duration idleTimeout{};
  // maxHeaderBytes limits a request's header, with 4096 bytes of slack; 0 means 1 MiB.
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  // maxBodyBytes limits a request's body; 0 means no limit. A body declared longer is never read
  // and its connection closes after the answer; one of undeclared length is read no further.
  std::uint64_t maxBodyBytes = 0;
  // diagnostics receives the server's own plain-text messages (accept retries, handler
  // failures); unset, they are dropped. linewriter::stampedLines makes the usual one.
  std::function<void(std::string_view)> diagnostics;
  // listening, if set, is called once the listener is bound and listening, before the first
  // accept: from then on connections are queued even while the server is busy.
  std::function<void()> listening;
  // keepDescriptorReserve holds accepting while only a few descriptors are left under the
  // open-file limit (see descriptorReserve), so that the requests of connections already open
  // can still open files and sockets; new connections wait in the listen queue meanwhile.
  bool keepDescriptorReserve = true;
};

}  // namespace httpserver
