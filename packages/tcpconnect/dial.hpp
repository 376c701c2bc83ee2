#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel/context.hpp"
#include "errors/error.hpp"
#include "walltime/time.hpp"

namespace tcpconnect {

// HostPort is an address split into its host (brackets removed) and its port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// splitHostPort splits "host:port" or "[ipv6-host]:port"; the port must be decimal, 0 to 65535.
errors::Result<HostPort> splitHostPort(std::string_view address);

// joinHostPort is splitHostPort's inverse: "host:port", a host with a colon (IPv6) in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);
// endpointText names an endpoint in diagnostics and errors: "127.0.0.1:80", "[::1]:80".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// resolve finds the endpoints of address ("host:port", an IPv6 literal in brackets): a numeric
// host at once, a name through the system's resolver, with no time limit. A failed lookup reads
// "lookup <host>: <reason>"; address must stay valid until the first suspension.
boost::asio::awaitable<errors::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
    std::string_view address);

// connectAndClose makes one TCP connection attempt to address ("host:port", an IPv6 literal in
// brackets) and closes the connection as soon as it is made, sending nothing: a check that a
// server accepts connections. The close is abortive (a reset, no FIN), so that no TIME_WAIT state
// is left on either side however often the check runs. A host name is resolved first when the host
// is not a numeric address; when a name has several addresses they are tried in turn. The attempt
// ends after timeout (zero means no limit, a negative one has already passed) or when ctx ends
// (null means never), whichever comes first. It runs on the calling coroutine's executor; address
// must stay valid until it completes. Errors read "dial tcp <address>: <reason>", for example
// "... connection refused", "... i/o timeout" or "... operation was canceled"; an error while
// closing counts as a failure and reads "close tcp <address>: <reason>". A connection that is
// made at once, as on loopback, never passes through the executor's reactor.
boost::asio::awaitable<errors::MaybeError> connectAndClose(std::string_view address,
                                                           walltime::Duration timeout,
                                                           std::shared_ptr<cancel::Context> ctx);

// dial makes one TCP connection attempt as connectAndClose does, with the same limits and error
// texts, and hands over the connected socket, which belongs to the calling coroutine's executor.
// On failure the socket is absent.
boost::asio::awaitable<errors::Result<std::optional<boost::asio::ip::tcp::socket>>> dial(
    std::string_view address, walltime::Duration timeout, std::shared_ptr<cancel::Context> ctx);

// timeoutError and canceledError are the causes of a dial error that ran out of time or was
// cancelled; recognise them with errors::Error::is.
const errors::Error& timeoutError();
const errors::Error& canceledError();

}  // namespace tcpconnect
