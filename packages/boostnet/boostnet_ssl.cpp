// Asio's TLS stream compiled once, apart from boostnet, so that only the programs that speak TLS
// link OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
